// The table from file extension to media type, read once from the system's mime.types file.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tessera {

class TMimeTable {
 public:
  // Reads "type ext ext ..." lines; "#" starts a comment. A missing file leaves the table empty.
  void Load(const std::string& path = "/etc/mime.types");
  // Parses the text of such a file into the table; the first type given for an extension wins.
  void LoadText(std::string_view text);
  // The media type of a file name's extension (letter case ignored), or
  // "application/octet-stream" for an extension without an entry or a name without one.
  std::string GetMimeType(std::string_view fileName) const;

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension without its dot
};

}  // namespace tessera
