// Fuzzes the HTTP/1.1 codec with what a client sends on a connection: requests of any shape,
// pipelined, in pieces of a size the input's first byte gives. The pieces must make no
// difference (the same requests, refusals and ends as the bytes at once, but for a header that
// never ended), and every request taken must be within the limits.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "Http1Drive.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  THttpLimits limits;
  limits.HeaderBytes = 512;
  limits.BodyBytes = 1024;
  limits.KeepAlive = (data[0] & 0x80) != 0;
  limits.KeepAliveRequests = 1 + (data[0] & 0x7);
  limits.Http2Cleartext = (data[0] & 0x40) != 0;
  const bool tls = (data[0] & 0x20) != 0;
  const std::size_t piece = 1 + data[0] % 13;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto check = [&limits](const THttpRequest& rq, const http_detail::THttp1Codec&) {
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : rq.Headers) headerBytes += name.size() + value.size();
    if (rq.Method.empty() || headerBytes > limits.HeaderBytes || rq.Body.size() > limits.BodyBytes) __builtin_trap();
    if (rq.Document.find_first_of("?#") != std::string::npos) __builtin_trap();
  };
  const auto inPieces = fuzz::Drive(bytes, piece, limits, tls, check);
  const auto atOnce = fuzz::Drive(bytes, bytes.size() + 1, limits, tls, check);
  // The same requests, and the same end. Only a header that did not end (within the limit) may
  // end one run differently: a parser fed in pieces looks into a header only once it is whole,
  // so it waits for more, or refuses the header for its size, where the bytes at once show a
  // fault in it already.
  auto unended = [](const std::string& end) { return end == "more" || end == "refuse 414" || end == "refuse 431"; };
  const bool loose = unended(inPieces.back()) || unended(atOnce.back());
  const std::size_t taken = std::min(inPieces.size(), atOnce.size()) - 1;
  if (loose ? !std::equal(inPieces.begin(), inPieces.begin() + taken, atOnce.begin()) : inPieces != atOnce) {
    for (const auto* run : {&inPieces, &atOnce}) {
      std::fprintf(stderr, run == &inPieces ? "in pieces of %zu:\n" : "at once:\n", piece);
      for (const auto& line : *run) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    __builtin_trap();
  }
  return 0;
}
