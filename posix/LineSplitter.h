// Splitting a program's output into text lines while it arrives in pieces.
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

// The lines of a whole text, by the rules above.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace tessera
