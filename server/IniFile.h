// A settings file of sections and "key=value" lines that keeps what it does not know about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// Section and key names compare without regard to ASCII letter case; keys and values are
// trimmed of blanks and control characters when read. Every line of a parsed file stays where it
// was (comments, blank lines, lines it cannot read, unknown sections and keys), so rewriting a
// file changes only the lines of the keys that were written.
class TIniFile {
 public:
  // Parses a file's text; lines that are neither "[section]" nor "key=value" are kept as they
  // are but mean nothing. A line that starts with ";" or "#" is a comment.
  static TIniFile Parse(std::string_view text);
  // Reads a file; false (and an empty object) when it cannot be read.
  bool Load(const std::string& path);

  // The value of the key's last line in the section (a key may appear twice; the later wins).
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  // Sets every line of the key in place, or adds a line after the section's last key (a new
  // section goes at the end).
  void Write(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  bool HasSection(std::string_view section) const;
  // The section's keys and values in file order (a repeated key once, with its last value);
  // empty when there is no such section.
  std::vector<std::pair<std::string, std::string>> Keys(std::string_view section) const;
  // The names of the sections in file order, each once.
  std::vector<std::string> Sections() const;

  // The file's text: the parsed lines as they were, with the written ones changed; a section
  // made here is "[name]", its lines and an empty line. Line ends are those of the parsed text.
  std::string Text() const;
  // Writes the text through a temporary file and a rename, so a crash never leaves half a
  // file; `mode` is the new file's permission bits. False when it cannot be written.
  bool Save(const std::string& path, unsigned mode = 0644) const;
  // Writes the text over a file that belongs to someone else: through the link when `path` is a
  // symbolic link, keeping the file's permission bits, and not at all (false, `why` set) when the
  // file has no write permission bit left or its folder cannot take the temporary file.
  bool SaveOver(const std::string& path, std::string* why = nullptr) const;

 private:
  struct TLine {
    std::string Key;    // empty: not a key line
    std::string Value;  // trimmed
    std::string Raw;    // the line as it stands in the file, without its end
  };
  struct TSection {
    std::string Name;
    bool Header = true;  // false only for the lines before the first section
    std::string HeaderRaw;
    std::vector<TLine> Lines;
  };
  TSection* LastOf(std::string_view section);
  std::vector<TSection> sections_;
  std::string eol_ = "\n";
};

// Writes `text` to `path` through a temporary file and a rename; false on failure.
bool WriteFileAtomically(const std::string& path, std::string_view text, unsigned mode);

}  // namespace tessera
