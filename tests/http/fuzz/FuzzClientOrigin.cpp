// Fuzzes the forwarding headers: the first line is the trusted list, the next ones the values
// of X-Forwarded-For, Forwarded and X-Forwarded-Proto.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzLines.h"
#include "http/ClientOrigin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = tessera::fuzz::FirstLines<4>(std::string_view(reinterpret_cast<const char*>(data), size));
  tessera::TTrustedProxies trusted;
  if (!trusted.Parse(lines[0])) trusted.Parse("127.0.0.1 10.0.0.0/8 ::1");
  std::vector<std::pair<std::string, std::string>> headers;
  if (!lines[1].empty()) headers.emplace_back("X-Forwarded-For", std::string(lines[1]));
  headers.emplace_back("Forwarded", std::string(lines[2]));
  headers.emplace_back("X-Forwarded-Proto", std::string(lines[3]));
  for (const char* peer : {"127.0.0.1", "10.9.8.7", "::1", "192.0.2.1"}) {
    tessera::TClientOrigin o = tessera::ResolveClientOrigin(trusted, peer, 7, false, headers);
    // The client is always an address in canonical form, never header text.
    auto ip = tessera::ParseIp(o.Address);
    if (!ip || tessera::IpText(*ip) != o.Address) __builtin_trap();
    if (o.Address != peer && !trusted.Contains(peer)) __builtin_trap();
  }
  for (const auto& hop : tessera::ParseForwarded({lines[2]})) (void)hop;
  return 0;
}
