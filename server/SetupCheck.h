// The settings and program-folder check that an operator runs before a (re)start.
#pragma once

#include <string>
#include <vector>

#include "server/Settings.h"

namespace tessera {

// Checks the settings file `settingsFile` and the program folder `programFolder` (and the root
// folder, `rootOverride` when not empty) as a start would use them: the file's findings
// (CheckSettingsText), the port, the listen, metrics and access log addresses, the root and web
// folders, the TLS files and key when TLS is on, every data and tag library, the PHP engine and
// interpreter. `explicitFile`: the file was named by the operator, so its absence is an error.
std::vector<TSettingsFinding> CheckSetup(const std::string& programFolder, const std::string& settingsFile,
                                         bool explicitFile, const std::string& rootOverride);

}  // namespace tessera
