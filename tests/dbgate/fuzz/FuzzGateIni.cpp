// Fuzzes the reader of dbgate.ini: any text gives settings whose aliases have upper-case names
// found again by Alias, and a pool size that reads back from its own line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbgate/GateIni.h"
#include "parser/ParserData.h"

using namespace tessera;
using namespace tessera::dbgate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TGateSettings settings = ParseGateSettings(text);
  for (const auto& [name, target] : settings.Aliases) {
    if (name != UpperCp1251(name)) std::abort();
    // The first line of a name wins; a later one of the same name is never found.
    if (settings.Alias(name).empty() && !target.empty()) {
      bool earlier = false;
      for (const auto& [other, otherTarget] : settings.Aliases) {
        if (other == name) {
          earlier = otherTarget.empty();
          break;
        }
      }
      if (!earlier) std::abort();
    }
  }
  const TGateSettings again = ParseGateSettings("[sessions]\nPool_Size=" + std::to_string(settings.PoolSize) + "\n");
  if (again.PoolSize != settings.PoolSize) std::abort();
  return 0;
}
