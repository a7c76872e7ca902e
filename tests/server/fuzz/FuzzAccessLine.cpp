// Fuzzes the access log line and the listener address reader: whatever a client sends, a line
// stays one line with exactly its three quoted fields, and an address reads to a port or to no.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/AccessLog.h"
#include "server/Metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The fields a client controls, cut from the input at NUL bytes.
  std::string fields[4];
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? text.find('\0', at) : std::string::npos;
    fields[i] = text.substr(std::min(at, text.size()), end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  tessera::THttpExchangeRecord r;
  r.Peer = "127.0.0.1";
  r.RequestLine = fields[0];
  r.User = fields[1];
  r.Referrer = fields[2];
  r.Agent = fields[3];
  r.Status = 200;
  std::string line = tessera::FormatAccessLine(r);
  int quotes = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
    if (c == '\\') {
      ++i;  // an escape takes the next byte
      continue;
    }
    if (c == '"') ++quotes;
  }
  if (quotes != 6) __builtin_trap();

  std::string host;
  std::uint16_t port = 0;
  if (tessera::ParseHostPort(text, host, port) && host.size() >= text.size()) __builtin_trap();
  return 0;
}
