// What dbgate.ini says, read once and again when the file's modification time changes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessera::dbgate {

// The settings of one reading of dbgate.ini.
struct TGateSettings {
  // NAME=TARGET lines of [databases], names upper-cased by code page 1251, in file order.
  std::vector<std::pair<std::string, std::string>> Aliases;
  // Pool_Size of [sessions]: idle sessions kept per logon; 0 opens and closes one per call.
  std::size_t PoolSize = 8;

  // The TARGET of alias `name` (compared ignoring case), or empty.
  std::string Alias(const std::string& name) const;
};

// Called by every call: the settings of `iniFile` as of its modification time, looked at again
// at most once a second (an edit is seen within a second). A missing file gives the defaults.
// Safe from any thread; the result stays valid while held.
std::shared_ptr<const TGateSettings> ReadGateSettings(const std::string& iniFile);

// The settings of a text in dbgate.ini's form (what ReadGateSettings parses).
TGateSettings ParseGateSettings(const std::string& text);

}  // namespace tessera::dbgate
