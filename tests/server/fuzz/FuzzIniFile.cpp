// Fuzzes the settings file reader: any text parses and reads into settings within their ranges
// and lists no longer than the text, what is written back reads the same again, and a key
// written in place reads back while the other keys keep their values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/IniFile.h"
#include "server/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tessera::TIniFile ini = tessera::TIniFile::Parse(text);
  std::string once = ini.Text();
  std::string twice = tessera::TIniFile::Parse(once).Text();
  if (once != twice) __builtin_trap();
  tessera::TSettings s = tessera::ReadSettings(ini, "/nonexistent/store", "/nonexistent/key");
  if (s.MaxTimeIdle < 2 || s.MaxTimeIdle > 60 || s.Limit_Threads < 0 ||
      tessera::RequestThreads(s) < 1) __builtin_trap();
  // A list holds only items the text has (or its built-in default), whatever its Count says.
  std::size_t most = std::max(size, tessera::TSettings().MemoIndexFile.size());
  if (s.MemoIndexFile.size() > most || s.lbDirCollection.size() > most) __builtin_trap();
  // The merge: one key of each section rewritten in place.
  tessera::TIniFile merged = tessera::TIniFile::Parse(once);
  for (const std::string& section : merged.Sections()) {
    auto before = merged.Keys(section);
    if (before.empty()) continue;
    merged.Write(section, before.front().first, "written");
    tessera::TIniFile back = tessera::TIniFile::Parse(merged.Text());
    auto after = back.Keys(section);
    if (after.size() != before.size() || back.Read(section, before.front().first) != "written") __builtin_trap();
    for (std::size_t i = 1; i < after.size(); ++i)
      if (after[i] != before[i]) __builtin_trap();
    merged = back;
  }
  return 0;
}
