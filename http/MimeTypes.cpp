// Reading the media-type table and looking extensions up in it.
#include "http/MimeTypes.h"

#include <fstream>
#include <sstream>

#include "parser/ParserData.h"

namespace tessera {

// Fills a hash table from media-type text and answers look-ups by a file name's last extension.
// Load passes the whole file to LoadText as one string; a file that cannot be opened becomes empty
// text and adds nothing. Extensions are lowered both when stored and when looked up, so the two
// sides meet whatever their letter case.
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
    // A blank line, or one that held only a comment, has no first word.
    if (!(words >> type)) continue;
    while (words >> ext) types_.emplace(LowerAscii(ext), type);
  }
}

const std::string& TMimeTable::TypeOf(std::string_view fileName) const {
  static const std::string unknown = "application/octet-stream";
  // The folders go first, so that "a.d/readme" has no extension; "x.tar.gz" is looked up as "gz".
  std::size_t slash = fileName.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return unknown;
  std::string_view ext = name.substr(dot + 1);
  // Extensions are short: lowered on the stack, a longer one on the heap.
  char lowered[32];
  std::string longer;
  std::string_view key;
  if (ext.size() <= sizeof lowered) {
    for (std::size_t i = 0; i < ext.size(); ++i)
      lowered[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    key = std::string_view(lowered, ext.size());
  } else {
    longer = LowerAscii(ext);
    key = longer;
  }
  auto it = types_.find(key);
  return it == types_.end() ? unknown : it->second;
}

}  // namespace tessera
