// Who a request really comes from when it reaches the server through trusted proxies: the
// client address from "X-Forwarded-For" (or "Forwarded") and whether the client's own hop was
// secure, from "X-Forwarded-Proto".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// An IP address as 16 bytes; IPv4 addresses are held in their IPv4-mapped IPv6 form, so that
// "10.0.0.1" and "::ffff:10.0.0.1" are one address.
using TIpBytes = std::array<std::uint8_t, 16>;

// An address in its text form (IPv4, IPv6, IPv6 in brackets); none when it is no address.
std::optional<TIpBytes> ParseIp(std::string_view text);
// The canonical text of an address: dotted IPv4 for IPv4 and IPv4-mapped addresses.
std::string IpText(const TIpBytes& ip);

// The peers whose forwarding headers are believed: addresses and CIDR ranges.
class TTrustedProxies {
 public:
  // Reads a list of addresses and ranges ("127.0.0.1, 10.0.0.0/8 ::1 fd00::/8") separated by
  // commas, semicolons or blanks. False, with the offending item in `bad`, when one is neither.
  bool Parse(std::string_view list, std::string* bad = nullptr);
  bool Empty() const { return ranges_.empty(); }
  // True when `ip` lies in one of the ranges.
  bool Contains(const TIpBytes& ip) const;
  bool Contains(std::string_view address) const;

 private:
  struct TRange {
    TIpBytes Base{};
    int Bits = 0;  // leading bits that must match (IPv4 ranges count from 96)
  };
  std::vector<TRange> ranges_;
};

// One hop of a forwarding header, left (the client's side) to right (the nearest proxy).
struct TForwardHop {
  std::string For;    // the address text as sent, brackets and port removed; may be no address
  std::uint16_t Port = 0;
  std::string Proto;  // "proto" of a Forwarded element; empty otherwise
  std::string Host;   // "host" of a Forwarded element; empty otherwise
};

// The hops of the "X-Forwarded-For" values (comma-separated; several header lines in order).
std::vector<TForwardHop> ParseXForwardedFor(const std::vector<std::string_view>& values);
// The hops of the "Forwarded" values: one per element, from its "for" and "proto" parameters
// (quoted strings undone; an element without "for" gives an empty address).
std::vector<TForwardHop> ParseForwarded(const std::vector<std::string_view>& values);

// Where a request comes from, as the rest of the server sees it.
struct TClientOrigin {
  std::string Address;
  std::uint16_t Port = 0;
  bool Secure = false;
  std::string Host;  // the host the client asked a trusted proxy for (X-Forwarded-Host); may be empty
};

// The origin of a request from `peerAddress`:`peerPort` over a connection that is `tls` or not,
// with these header lines. From a trusted peer the address is the right-most hop that is not a
// trusted proxy (the left-most one when all are), read from "X-Forwarded-For", else from
// "Forwarded"; a hop that is no address leaves the peer as the client. "X-Forwarded-Proto" (else
// the chosen "Forwarded" element's proto) then says whether the client's hop was "https", and
// "X-Forwarded-Host" (else the chosen "Forwarded" element's host) the host it asked for. From
// any other peer the headers are ignored.
TClientOrigin ResolveClientOrigin(const TTrustedProxies& trusted, const std::string& peerAddress,
                                  std::uint16_t peerPort, bool tls,
                                  const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tessera
