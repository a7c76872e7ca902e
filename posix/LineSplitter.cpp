// The line splitter of program output.
#include "posix/LineSplitter.h"

namespace tessera {

// Text after the last ending waits in partial_ for the next call: "ab\r" then "\ncd" gives one
// line, "ab", and holds back "cd".
void TLineSplitter::Feed(std::string_view chunk, std::vector<std::string>& lines) {
  for (char c : chunk) {
    bool wasCr = afterCr_;
    afterCr_ = false;
    if (c == '\n' && wasCr) continue;  // the LF of a CR LF pair whose CR ended the line
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(partial_));
      // A moved-from string has no guaranteed content, so it is emptied before the next line
      // collects in it.
      partial_.clear();
      afterCr_ = c == '\r';
    } else {
      partial_ += c;
    }
  }
}

void TLineSplitter::Finish(std::vector<std::string>& lines) {
  // Output that closed its last line adds no empty line here.
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
  afterCr_ = false;
}

bool TLineReader::Next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) end = text_.size();
  line = text_.substr(pos_, end - pos_);
  pos_ = end;
  // Steps over one ending, CR LF counting as one, so "a\r\n\nb" reads as "a", "" and "b".
  if (pos_ < text_.size()) pos_ += text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n' ? 2 : 1;
  return true;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  TLineReader reader(text);
  // Each view is copied, so the result may outlive the text.
  for (std::string_view line; reader.Next(line);) lines.emplace_back(line);
  return lines;
}

}  // namespace tessera
