// Fuzzes the file reply rules: the Range, If-None-Match, If-Modified-Since, If-Range, If-Match
// and If-Unmodified-Since headers (one a line) against a file whose size the first line's length
// varies, plain and in a content coding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzLines.h"
#include "http/FileReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = tessera::fuzz::FirstLines<6>(std::string_view(reinterpret_cast<const char*>(data), size));
  for (std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{100},
                                 static_cast<std::uint64_t>(size) * 977, UINT64_MAX / 2}) {
    tessera::TByteRange range = tessera::ParseRange(lines[0], fileSize);
    if (range.Kind == tessera::TByteRange::TKind::Part &&
        (range.First > range.Last || range.Last >= fileSize))
      __builtin_trap();
    tessera::TFileVersion file{fileSize, 784111777, 5, 42};
    for (std::string_view coding : {std::string_view(), std::string_view("gzip")}) {
      tessera::TFileAnswer answer = tessera::AnswerFile(
          {std::string(lines[1]), std::string(lines[2]), std::string(lines[0]), std::string(lines[3]),
           std::string(lines[4]), std::string(lines[5])},
          file, coding);
      if (answer.Offset > fileSize || answer.Length > fileSize - answer.Offset) __builtin_trap();
      if (answer.Status == 206 && answer.Length == 0) __builtin_trap();
      if (answer.Status != 200 && answer.Status != 206 && answer.Status != 304 && answer.Status != 412 &&
          answer.Status != 416)
        __builtin_trap();
      if (answer.Status == 412 && !answer.Headers.empty()) __builtin_trap();
      if (!coding.empty() && (answer.Status == 206 || answer.Status == 416)) __builtin_trap();
    }
  }
  // A date read back from its own formatting is the same moment.
  if (auto when = tessera::ParseHttpDate(lines[2])) {
    auto again = tessera::ParseHttpDate(tessera::HttpDate(*when));
    if (!again || *again != *when) __builtin_trap();
  }
  tessera::NoneMatchHits(lines[1], "\"1-2-3-4\"");
  tessera::MatchHits(lines[4], "\"1-2-3-4\"");
  return 0;
}
