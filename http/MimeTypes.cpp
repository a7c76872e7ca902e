// Reading the media-type table and looking extensions up in it.
#include "http/MimeTypes.h"

#include <fstream>
#include <sstream>

#include "parser/ParserData.h"

namespace tessera {

// Fills the extension table and answers look-ups from it. Load passes the file's text, empty if it
// cannot be opened, to LoadText, which adds to what the table already holds. Both storing and
// looking up lower-case the extension, so the keys match.
void TMimeTable::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  LoadText(text.str());
}

void TMimeTable::LoadText(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type, ext;
    // Blank and comment-only lines end here.
    if (!(words >> type)) continue;
    while (words >> ext) types_.emplace(LowerAscii(ext), type);
  }
}

std::string TMimeTable::GetMimeType(std::string_view fileName) const {
  // Without this cut, "a.d/readme" would be looked up as "d/readme".
  std::size_t slash = fileName.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types_.find(LowerAscii(name.substr(dot + 1)));
    if (it != types_.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace tessera
