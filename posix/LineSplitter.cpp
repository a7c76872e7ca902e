// The line splitter of program output.
#include "posix/LineSplitter.h"

namespace tessera {

void TLineSplitter::Feed(std::string_view chunk, std::vector<std::string>& lines) {
  for (char c : chunk) {
    bool wasCr = afterCr_;
    afterCr_ = false;
    if (c == '\n' && wasCr) continue;  // the LF of a CR LF pair whose CR ended the line
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      afterCr_ = c == '\r';
    } else {
      partial_ += c;
    }
  }
}

void TLineSplitter::Finish(std::vector<std::string>& lines) {
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
  afterCr_ = false;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  TLineSplitter splitter;
  splitter.Feed(text, lines);
  splitter.Finish(lines);
  return lines;
}

}  // namespace tessera
