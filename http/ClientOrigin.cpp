// Trusted proxy ranges and the forwarding headers they send.
#include "http/ClientOrigin.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "parser/ParserData.h"

namespace tessera {

namespace {

// Works out the address, port, scheme and host a request really came from when it arrives through
// proxies. ResolveClientOrigin starts from the connection's own peer and reads forwarding headers
// just when that peer lies in a range held by TTrustedProxies, so Parse has to fill the ranges
// first. The headers become a list of hops, oldest on the left, which is walked from the right
// until a hop outside the ranges turns up. Addresses are compared in one 16-byte form, IPv4 being
// mapped into IPv6.
constexpr std::size_t MaxHops = 64;  // a longer chain is cut at its right end's 64 hops

// The whole text must be a decimal number up to 65535: "80x", "+80" and "" are refused, and port
// then keeps its value. TTrustedProxies::Parse uses it for prefix lengths too.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty() || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "1.2.3.4", "1.2.3.4:80", "::1", "[::1]", "[::1]:80" into address text and port.
TForwardHop SplitHostPort(std::string_view text) {
  TForwardHop hop;
  text = TrimView(text);
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // Without a closing bracket the text is kept whole; ParseIp refuses it later, which ends the
    // walk along the chain at this hop.
    if (close == std::string_view::npos) {
      hop.For = std::string(text);
      return hop;
    }
    hop.For = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':' && !ParsePort(rest.substr(1), hop.Port))
      hop.For = std::string(text);  // a port that is none: the whole is no address
    return hop;
  }
  std::size_t colon = text.find(':');
  // One colon: IPv4 with a port; more: a bare IPv6 address.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (ParsePort(text.substr(colon + 1), hop.Port)) {
      hop.For = std::string(text.substr(0, colon));
      return hop;
    }
  }
  hop.For = std::string(text);
  return hop;
}

// A Forwarded parameter value: a token or a quoted string with backslash escapes.
std::string Unquote(std::string_view value) {
  value = TrimView(value);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // The bound keeps the closing quote from being taken as an escaped character; a backslash just
    // before it is copied as it stands.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// Splits at `sep` outside double-quoted strings.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep) {
  // The parts are views into text, which must outlive them.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      // Steps over the escaped character, so that \" inside a quoted string does not end it.
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    else if (c == sep && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so empty text gives one empty part. After a quote that
  // is not closed, the rest stays in a single part.
  parts.push_back(text.substr(start));
  return parts;
}

// The walk starts at the right end, so the oldest hops go: of 70 the first 6 are erased. Both
// parsers call this after each header line, which bounds what is carried over to the next.
void KeepLast(std::vector<TForwardHop>& hops) {
  if (hops.size() > MaxHops) hops.erase(hops.begin(), hops.end() - MaxHops);
}

}  // namespace

std::optional<TIpBytes> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string; the length limit leaves room in buf for the zero byte.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  TIpBytes ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(ip.data(), &v6, 16);
  return ip;
}

// The reverse of ParseIp: an IPv4 address in mapped form is written with dots again.
std::string IpText(const TIpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = "";
  static constexpr std::uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), Mapped, 12) == 0)
    return ::inet_ntop(AF_INET, &ip[12], text, sizeof text) ? text : "";
  return ::inet_ntop(AF_INET6, ip.data(), text, sizeof text) ? text : "";
}

// All or nothing: one bad item clears the list, reports the item through bad if given, and returns
// false. An empty list is valid and leaves no ranges.
bool TTrustedProxies::Parse(std::string_view list, std::string* bad) {
  ranges_.clear();
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find_first_of(", ;\t", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    std::size_t slash = item.find('/');
    auto ip = ParseIp(item.substr(0, slash));
    // Decides how the prefix length is counted: an item with a colon, even a mapped IPv4 address,
    // counts over all 128 bits.
    bool v4 = ip && item.substr(0, slash).find(':') == std::string_view::npos;
    int bits = 128;
    if (ip && slash != std::string_view::npos) {
      std::uint16_t n = 0;
      if (!ParsePort(item.substr(slash + 1), n) || n > (v4 ? 32 : 128)) ip.reset();
      else bits = v4 ? 96 + n : n;
    }
    if (!ip) {
      if (bad) *bad = std::string(item);
      ranges_.clear();
      return false;
    }
    // The host bits are dropped, so "10.1.2.3/8" means 10.0.0.0/8.
    for (int i = bits; i < 128; ++i) (*ip)[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
    // Contains masks the address it is given but not Base, so Base must be stored with its host
    // bits cleared.
    ranges_.push_back({*ip, bits});
  }
  return true;
}

bool TTrustedProxies::Contains(const TIpBytes& ip) const {
  for (const TRange& range : ranges_) {
    int full = range.Bits / 8, rest = range.Bits % 8;
    if (std::memcmp(ip.data(), range.Base.data(), static_cast<std::size_t>(full)) != 0) continue;
    // Besides being the answer for whole bytes, this keeps a 128-bit range from reading index 16,
    // past the end of the address.
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> rest);
    if ((ip[static_cast<std::size_t>(full)] & mask) == range.Base[static_cast<std::size_t>(full)]) return true;
  }
  return false;
}

bool TTrustedProxies::Contains(std::string_view address) const {
  auto ip = ParseIp(address);
  return ip && Contains(*ip);
}

// Several header lines count as one list in the order received. Empty items between commas are
// dropped.
std::vector<TForwardHop> ParseXForwardedFor(const std::vector<std::string_view>& values) {
  std::vector<TForwardHop> hops;
  for (std::string_view value : values) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view item = TrimView(value.substr(pos, comma - pos));
      if (!item.empty()) hops.push_back(SplitHostPort(item));
      // For the last item comma equals the size, so pos passes it and the loop ends.
      pos = comma + 1;
    }
    KeepLast(hops);
  }
  return hops;
}

std::vector<TForwardHop> ParseForwarded(const std::vector<std::string_view>& values) {
  std::vector<TForwardHop> hops;
  for (std::string_view value : values) {
    for (std::string_view element : SplitOutsideQuotes(value, ',')) {
      if (TrimView(element).empty()) continue;
      TForwardHop hop;
      for (std::string_view pair : SplitOutsideQuotes(element, ';')) {
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = TrimView(pair.substr(0, eq));
        std::string text = Unquote(pair.substr(eq + 1));
        if (SameTextCp1251(name, "for")) {
          // Just the address and port are taken over, so a proto or host that stood before "for"
          // in the element is kept.
          TForwardHop split = SplitHostPort(text);
          hop.For = std::move(split.For);
          hop.Port = split.Port;
        } else if (SameTextCp1251(name, "proto")) {
          hop.Proto = std::move(text);
        } else if (SameTextCp1251(name, "host")) {
          hop.Host = std::move(text);
        }
      }
      // An element without "for" is still added; its empty address fails ParseIp and breaks the
      // chain there instead of being passed over.
      hops.push_back(std::move(hop));
    }
    KeepLast(hops);
  }
  return hops;
}

TClientOrigin ResolveClientOrigin(const TTrustedProxies& trusted, const std::string& peerAddress,
                                  std::uint16_t peerPort, bool tls,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  TClientOrigin origin{peerAddress, peerPort, tls, {}};
  // Anyone can send these headers, so from a peer outside the ranges they are ignored and the
  // connection's own values stand.
  if (trusted.Empty() || !trusted.Contains(peerAddress)) return origin;
  std::vector<std::string_view> xff, forwarded;
  std::string_view proto;
  bool haveProto = false;
  for (const auto& [name, value] : headers) {
    if (SameTextCp1251(name, "X-Forwarded-For")) xff.push_back(value);
    else if (SameTextCp1251(name, "Forwarded")) forwarded.push_back(value);
    else if (SameTextCp1251(name, "X-Forwarded-Host") && origin.Host.empty())
      origin.Host = TrimView(std::string_view(value).substr(0, value.find(',')));
    else if (SameTextCp1251(name, "X-Forwarded-Proto") && !haveProto) {
      // The first value is the client's own hop when proxies append theirs.
      proto = TrimView(std::string_view(value).substr(0, value.find(',')));
      // A flag rather than a test for empty text: an empty first header counts too, and later ones
      // are not consulted.
      haveProto = true;
    }
  }
  // One X-Forwarded-For line, even an empty one, is enough for Forwarded to be ignored.
  std::vector<TForwardHop> hops = !xff.empty() ? ParseXForwardedFor(xff) : ParseForwarded(forwarded);
  const TForwardHop* chosen = nullptr;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    chosen = &*it;
    auto ip = ParseIp(it->For);
    if (!ip) {
      chosen = nullptr;  // the chain is broken here: nothing left of it can be believed
      break;
    }
    if (!trusted.Contains(*ip)) break;
  }
  if (chosen) {
    // The walk has already parsed this text, so the dereference has a value. Writing it back
    // through IpText gives one spelling per address.
    origin.Address = IpText(*ParseIp(chosen->For));
    origin.Port = chosen->Port;
  }
  // The header overrides the connection's own state: any value but "https" makes Secure false even
  // over TLS. Failing that, the chosen hop's proto is used, which only Forwarded can supply.
  if (haveProto) origin.Secure = SameTextCp1251(proto, "https");
  else if (xff.empty() && chosen && !chosen->Proto.empty()) origin.Secure = SameTextCp1251(chosen->Proto, "https");
  if (origin.Host.empty() && xff.empty() && chosen) origin.Host = chosen->Host;
  return origin;
}

}  // namespace tessera
