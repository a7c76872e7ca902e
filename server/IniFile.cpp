// Reading and writing the sectioned settings file format, line by line.
#include "server/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "parser/ParserData.h"
#include "posix/LineSplitter.h"

namespace tessera {

namespace {
// A value keeps to one line: line breaks inside it would start new keys when read back.
std::string OneLine(std::string_view value) {
  // Line breaks at the ends go with the trim; those inside become blanks one for one, so "a\r\nb"
  // is stored as "a  b" with two blanks.
  std::string clean = Trim(value);
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  return clean;
}
}  // namespace

TIniFile TIniFile::Parse(std::string_view text) {
  TIniFile ini;
  std::size_t firstEnd = text.find_first_of("\r\n");
  if (firstEnd != std::string_view::npos && text.substr(firstEnd, 2) == "\r\n") ini.eol_ = "\r\n";
  ini.sections_.push_back({"", false, "", {}});
  TLineReader reader(text);
  for (std::string_view raw; reader.Next(raw);) {
    std::string_view line = TrimView(raw);
    TSection& current = ini.sections_.back();
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      ini.sections_.push_back({Trim(line.substr(1, line.size() - 2)), true, std::string(raw), {}});
      continue;
    }
    TLine kept{{}, {}, std::string(raw)};
    std::size_t eq = line.find('=');
    if (current.Header && !line.empty() && line[0] != ';' && line[0] != '#' && eq != std::string_view::npos) {
      kept.Key = Trim(line.substr(0, eq));
      kept.Value = Trim(line.substr(eq + 1));
    }
    current.Lines.push_back(std::move(kept));
  }
  if (ini.sections_.front().Lines.empty()) ini.sections_.erase(ini.sections_.begin());
  return ini;
}

bool TIniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *this = TIniFile();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  *this = Parse(text.str());
  return true;
}

TIniFile::TSection* TIniFile::LastOf(std::string_view section) {
  // Searched from the end because a header may be repeated: a key added to the last such section
  // is also the one that Read finds last.
  for (auto s = sections_.rbegin(); s != sections_.rend(); ++s)
    if (s->Header && SameAscii(s->Name, section)) return &*s;
  return nullptr;
}

std::optional<std::string> TIniFile::Read(std::string_view section, std::string_view key) const {
  // Overwritten at each match, through repeated sections too, so the last line wins. A key with
  // nothing after "=" gives an empty string, not nullopt.
  std::optional<std::string> found;
  for (const auto& s : sections_)
    if (s.Header && SameAscii(s.Name, section))
      for (const auto& line : s.Lines)
        if (!line.Key.empty() && SameAscii(line.Key, key)) found = line.Value;
  return found;
}

void TIniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  std::string clean = OneLine(value);
  bool changed = false;
  for (auto& s : sections_) {
    if (!s.Header || !SameAscii(s.Name, section)) continue;
    for (auto& line : s.Lines) {
      if (line.Key.empty() || !SameAscii(line.Key, key)) continue;
      // The key keeps its spelling and the blanks around "=" as the file had them.
      std::size_t eq = line.Raw.find('=');
      // The text up to the old value is kept: in "Port = 80" the "=" is at 5 and the value starts
      // at 7, so writing 8080 gives "Port = 8080".
      std::size_t start = line.Raw.find_first_not_of(" \t", eq + 1);
      // Nothing but blanks follows "=", so the new value goes at the very end of the line.
      if (start == std::string::npos) start = line.Raw.size();
      line.Raw = line.Raw.substr(0, start) + clean;
      line.Value = clean;
      changed = true;
    }
  }
  if (changed) return;
  TSection* s = LastOf(section);
  if (!s) {
    // A new section starts after an empty line, and ends with one, as this class writes them.
    if (!sections_.empty() && !sections_.back().Lines.empty() && !TrimView(sections_.back().Lines.back().Raw).empty())
      sections_.back().Lines.push_back({});
    sections_.push_back({std::string(section), true, "[" + std::string(section) + "]", {TLine{}}});
    // Taken after the push_back, which may have moved the sections.
    s = &sections_.back();
  }
  std::size_t at = 0;
  // The new line goes right behind the last key line, ahead of trailing blanks and comments. A
  // section just made holds one empty line, so its first key goes in at 0 and that line stays as
  // the closing gap.
  for (std::size_t i = 0; i < s->Lines.size(); ++i)
    if (!s->Lines[i].Key.empty()) at = i + 1;
  s->Lines.insert(s->Lines.begin() + static_cast<std::ptrdiff_t>(at),
                  TLine{std::string(key), clean, std::string(key) + "=" + clean});
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  for (auto& s : sections_)
    if (s.Header && SameAscii(s.Name, section))
      std::erase_if(s.Lines, [&](const TLine& l) { return !l.Key.empty() && SameAscii(l.Key, key); });
}

void TIniFile::EraseSection(std::string_view section) {
  std::erase_if(sections_, [&](const TSection& s) { return s.Header && SameAscii(s.Name, section); });
}

bool TIniFile::HasSection(std::string_view section) const {
  for (const auto& s : sections_)
    if (s.Header && SameAscii(s.Name, section)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> TIniFile::Keys(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& s : sections_) {
    if (!s.Header || !SameAscii(s.Name, section)) continue;
    for (const auto& line : s.Lines) {
      if (line.Key.empty()) continue;
      bool seen = false;
      // A repeated key keeps its first place and spelling but takes the later value, in agreement
      // with Read: "a=1", "b=2", "A=3" gives a=3, b=2.
      for (auto& kv : keys)
        if (SameAscii(kv.first, line.Key)) { kv.second = line.Value; seen = true; break; }
      if (!seen) keys.emplace_back(line.Key, line.Value);
    }
  }
  return keys;
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) {
    if (!s.Header) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || SameAscii(n, s.Name);
    if (!seen) names.push_back(s.Name);
  }
  return names;
}

std::string TIniFile::Text() const {
  std::string out;
  for (const auto& s : sections_) {
    if (s.Header) out += s.HeaderRaw + eol_;
    for (const auto& line : s.Lines) out += line.Raw + eol_;
  }
  return out;
}

bool TIniFile::Save(const std::string& path, unsigned mode) const {
  return WriteFileAtomically(path, Text(), mode);
}

bool TIniFile::SaveOver(const std::string& path, std::string* why) const {
  std::string target = path;
  char resolved[PATH_MAX];
  // A rename onto a symbolic link would replace the link itself, so the write goes to the file
  // behind it. When the path does not resolve, as for a file not there yet, it is used as given.
  if (::realpath(path.c_str(), resolved)) target = resolved;
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Permission bits speak for the owner even to an account that could write anyway.
    if ((st.st_mode & 0222) == 0) {
      if (why) *why = "it is read-only";
      return false;
    }
    // The rename puts a new file in place of the old one, so the permission bits have to be
    // carried over.
    mode = st.st_mode & 07777;
  }
  if (WriteFileAtomically(target, Text(), mode)) return true;
  if (why) *why = std::strerror(errno);
  return false;
}

bool WriteFileAtomically(const std::string& path, std::string_view text, unsigned mode) {
  // The temporary file sits in the target's own folder, since a rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    // A write may take fewer bytes than asked; the loop then goes on from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The call stands before "&& ok" so that it runs after a failed write too; the same order below
  // makes sure the descriptor is closed. Syncing ahead of the rename keeps the name from pointing
  // at text that has not reached the disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  int saved = errno;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    saved = errno;
    ::unlink(tmp.c_str());
  }
  // The unlink may have changed errno, which SaveOver turns into its `why` text.
  errno = saved;
  return ok;
}

}  // namespace tessera
