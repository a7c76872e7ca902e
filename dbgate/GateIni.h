// What dbgate.ini says, read once and again when the file's modification time changes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

// The settings of one reading of dbgate.ini.
struct TGateSettings {
  // NAME=TARGET lines of [databases], names upper-cased by code page 1251, in file order.
  std::vector<std::pair<std::string, std::string>> Aliases;
  // Pool_Size of [sessions]: sessions kept per logon; 0 opens and closes one per call.
  std::size_t PoolSize = 8;
  bool PoolSizeSet = false;  // the file says Pool_Size

  // The sessions a logon of `backend` keeps: Pool_Size when the file says it; else 8 on a
  // database server, and for an SQLite file one per request thread (as many as there can be),
  // since its connections cost the server nothing but memory and a cap below the threads only
  // makes calls open files anew.
  std::size_t SessionsKept(TBackend backend) const;

  // The TARGET of alias `name` (compared ignoring case), or empty.
  std::string Alias(const std::string& name) const;
};

// Called by every call: the settings of `iniFile` as of its modification time, looked at again
// at most twice a second (an edit is seen within a second). A missing file gives the defaults.
// Safe from any thread. The result is the calling thread's own copy, valid until its next call
// (copy the pointer to keep it longer): a call touches no count that other threads share.
const std::shared_ptr<const TGateSettings>& ReadGateSettings(const std::string& iniFile);

// The settings of a text in dbgate.ini's form (what ReadGateSettings parses).
TGateSettings ParseGateSettings(const std::string& text);

}  // namespace tessera::dbgate
