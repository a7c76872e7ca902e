// Fuzzes the settings file reader: any text parses and reads into settings within their ranges
// and lists no longer than the text, and what is written back reads the same again.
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
  if (s.MaxTimeIdle < 2 || s.MaxTimeIdle > 60 || s.Limit_Threads < 1) __builtin_trap();
  // A list holds only items the text has (or its built-in default), whatever its Count says.
  std::size_t most = std::max(size, tessera::TSettings().MemoIndexFile.size());
  if (s.MemoIndexFile.size() > most || s.lbDirCollection.size() > most) __builtin_trap();
  return 0;
}
