// A settings file of sections and "key=value" lines that keeps what it does not know about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// Section and key names compare without regard to ASCII letter case; keys and values are
// trimmed of blanks and control characters when read. Sections and keys keep their order, so
// rewriting a file changes only what was changed.
class TIniFile {
 public:
  // Parses a file's text; lines that are neither "[section]" nor "key=value" are dropped.
  static TIniFile Parse(std::string_view text);
  // Reads a file; false (and an empty object) when it cannot be read.
  bool Load(const std::string& path);

  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  void Write(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  bool HasSection(std::string_view section) const;
  // The section's keys and values in file order; empty when there is no such section.
  std::vector<std::pair<std::string, std::string>> Keys(std::string_view section) const;

  // The file's text: each section as "[name]", its lines, and an empty line.
  std::string Text() const;
  // Writes the text through a temporary file and a rename, so a crash never leaves half a
  // file; `mode` is the new file's permission bits. False when it cannot be written.
  bool Save(const std::string& path, unsigned mode = 0644) const;

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;
  };
  TSection* Find(std::string_view section);
  const TSection* Find(std::string_view section) const;
  std::vector<TSection> sections_;
};

// Writes `text` to `path` through a temporary file and a rename; false on failure.
bool WriteFileAtomically(const std::string& path, std::string_view text, unsigned mode);

}  // namespace tessera
