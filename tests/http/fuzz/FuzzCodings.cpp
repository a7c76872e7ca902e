// Fuzzes the content coding rules: an Accept-Encoding value (first line), a Content-Type (second
// line) and a request line's version (third line), then compresses the rest whole and streamed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzLines.h"
#include "http/Compression.h"
#include "http/RequestLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lines = tessera::fuzz::FirstLines<3>(input);
  const tessera::TAcceptedCodings accepted = tessera::AcceptedCodings(lines[0]);
  if (accepted.Count > 3) __builtin_trap();
  for (std::size_t i = 0; i < accepted.Count; ++i) {
    if (accepted.Codings[i] == tessera::TCoding::Identity) __builtin_trap();
    for (std::size_t j = 0; j < i; ++j)
      if (accepted.Codings[i] == accepted.Codings[j]) __builtin_trap();
  }
  tessera::CompressibleType(lines[1], tessera::TCompression{});
  // A mended version changes one digit and nothing else.
  std::string line(lines[2]);
  const std::string before = line;
  if (tessera::MendVersion(line.data(), line.size()) == tessera::TLineVersion::Mended) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < line.size(); ++i) changed += line[i] != before[i];
    if (changed != 1) __builtin_trap();
  } else if (line != before) {
    __builtin_trap();
  }
  if (size > 4096) return 0;  // the compressors are not what is fuzzed here
  for (tessera::TCoding coding : {tessera::TCoding::Zstd, tessera::TCoding::Brotli, tessera::TCoding::Gzip}) {
    if (tessera::Compress(coding, input).empty()) __builtin_trap();
    auto stream = tessera::MakeStreamCompressor(coding);
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += 97) stream->Push(input.substr(at, 97), out);
    stream->Finish(out);
    if (out.empty()) __builtin_trap();
  }
  return 0;
}
