// The table from file extension to media type, read once from the system's mime.types file.
#pragma once

#include <string>
#include <string_view>
#include <functional>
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
  std::string GetMimeType(std::string_view fileName) const { return std::string(TypeOf(fileName)); }
  // The same, without a copy: the text lives as long as the table.
  const std::string& TypeOf(std::string_view fileName) const;

 private:
  // Looked up by a view, so that a lookup allocates nothing.
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, THash, std::equal_to<>> types_;  // lower-case extension without its dot
};

}  // namespace tessera
