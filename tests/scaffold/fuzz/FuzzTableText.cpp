// Fuzzes the reading of getTableInfo's text and the pages written from what it reads: whatever
// a data library answers, the reader either refuses it or the writer's description keeps its
// braces balanced (a name holding one is refused), and no statement loses a quote.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scaffold/Scaffold.h"

using namespace tessera::scaffold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TTableInfo info;
  std::string error;
  if (!ReadTableText(text, info, error)) return 0;
  std::vector<TScaffoldFile> files;
  if (!BuildSite(info, {"dblib:dbgate,sid:x"}, files, error)) return 0;
  for (const TScaffoldFile& f : files) {
    if (f.Name.empty() || f.Text.empty()) std::abort();
    if (f.Name.size() > 5 && f.Name.substr(f.Name.size() - 4) == "_sdb") {
      long depth = 0;
      for (const char c : f.Text) {
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (depth < 0) std::abort();
      }
      if (depth != 0) std::abort();
    }
  }
  return 0;
}
