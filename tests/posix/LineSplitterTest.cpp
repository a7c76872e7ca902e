// Tests of the line splitter of program output.
#include "posix/LineSplitter.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

using Lines = std::vector<std::string>;

TEST(LineSplitter, EndsLinesAtEveryKindOfBreakAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    Lines lines;
  } cases[] = {
      {{"a\r\nb\nc\rd"}, {"a", "b", "c", "d"}},
      {{"abc", "def\n"}, {"abcdef"}},
      {{"a\r", "\nb\r\n"}, {"a", "b"}},  // a CR LF pair cut between two chunks
      {{"a\r", "\r\n"}, {"a", ""}},
      {{"\n\n"}, {"", ""}},
      {{"x\r\n"}, {"x"}},
      {{""}, {}},
      {{"a\r\r\n", "b"}, {"a", "", "b"}},
      {{"\r"}, {""}},
  };
  for (const auto& c : cases) {
    TLineSplitter split;
    Lines out;
    for (const auto& chunk : c.chunks) split.Feed(chunk, out);
    split.Finish(out);
    EXPECT_EQ(out, c.lines) << c.chunks[0];
    std::string whole;
    for (const auto& chunk : c.chunks) whole += chunk;
    // The whole text read at once gives the same lines.
    EXPECT_EQ(SplitLines(whole), c.lines) << c.chunks[0];
  }
}

}  // namespace
}  // namespace tessera
