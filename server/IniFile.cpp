// Reading and writing the sectioned settings file format.
#include "server/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "parser/ParserData.h"

namespace tessera {

namespace {
bool SameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}
}  // namespace

TIniFile TIniFile::Parse(std::string_view text) {
  TIniFile ini;
  TSection* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimView(text.substr(pos, end - pos));
    pos = end;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(line.substr(1, line.size() - 2));
      current = ini.Find(name);
      if (!current) {
        ini.sections_.push_back({name, {}});
        current = &ini.sections_.back();
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string value = Trim(line.substr(eq + 1));
    bool replaced = false;
    for (auto& kv : current->Keys)
      if (SameAscii(kv.first, key)) { kv.second = value; replaced = true; break; }
    if (!replaced) current->Keys.emplace_back(std::move(key), std::move(value));
  }
  return ini;
}

bool TIniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    sections_.clear();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  *this = Parse(text.str());
  return true;
}

TIniFile::TSection* TIniFile::Find(std::string_view section) {
  for (auto& s : sections_)
    if (SameAscii(s.Name, section)) return &s;
  return nullptr;
}

const TIniFile::TSection* TIniFile::Find(std::string_view section) const {
  for (const auto& s : sections_)
    if (SameAscii(s.Name, section)) return &s;
  return nullptr;
}

std::optional<std::string> TIniFile::Read(std::string_view section, std::string_view key) const {
  if (const TSection* s = Find(section))
    for (const auto& kv : s->Keys)
      if (SameAscii(kv.first, key)) return kv.second;
  return std::nullopt;
}

void TIniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  TSection* s = Find(section);
  if (!s) {
    sections_.push_back({std::string(section), {}});
    s = &sections_.back();
  }
  // A value keeps to one line: line breaks inside it would start new keys when read back.
  std::string clean = Trim(value);
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  for (auto& kv : s->Keys)
    if (SameAscii(kv.first, key)) {
      kv.second = std::move(clean);
      return;
    }
  s->Keys.emplace_back(std::string(key), std::move(clean));
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  if (TSection* s = Find(section))
    std::erase_if(s->Keys, [&](const auto& kv) { return SameAscii(kv.first, key); });
}

void TIniFile::EraseSection(std::string_view section) {
  std::erase_if(sections_, [&](const TSection& s) { return SameAscii(s.Name, section); });
}

bool TIniFile::HasSection(std::string_view section) const { return Find(section) != nullptr; }

std::vector<std::pair<std::string, std::string>> TIniFile::Keys(std::string_view section) const {
  if (const TSection* s = Find(section)) return s->Keys;
  return {};
}

std::string TIniFile::Text() const {
  std::string out;
  for (const auto& s : sections_) {
    out += '[' + s.Name + "]\n";
    for (const auto& kv : s.Keys) out += kv.first + '=' + kv.second + '\n';
    out += '\n';
  }
  return out;
}

bool TIniFile::Save(const std::string& path, unsigned mode) const {
  return WriteFileAtomically(path, Text(), mode);
}

bool WriteFileAtomically(const std::string& path, std::string_view text, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace tessera
