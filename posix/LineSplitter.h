// Splitting text into lines: a program's output while it arrives in pieces, or a whole text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// CR LF, a lone CR and a lone LF each end a line, also when a CR LF pair is cut between two
// pieces; a last line without an ending still counts once the output is finished.
class TLineSplitter {
 public:
  void Feed(std::string_view chunk, std::vector<std::string>& lines);
  void Finish(std::vector<std::string>& lines);

 private:
  std::string partial_;
  bool afterCr_ = false;
};

// Reads a whole text line by line, by the rules above, without copying it.
class TLineReader {
 public:
  explicit TLineReader(std::string_view text) : text_(text) {}
  // The next line (a view into the text, without its ending); false after the last one.
  bool Next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The lines of a whole text, by the rules above.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace tessera
