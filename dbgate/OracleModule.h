// dbgate's Oracle back end as a module of its own, "dbgate/oracle.so" beside dbgate.so (the
// package tessera-oracle), so that dbgate itself needs no Oracle wrapper library: dbgate loads
// the module at the first Oracle logon. Both are built together from this tree, so the module
// speaks dbgate's own C++ session types; it is no plug-in of the server.
#pragma once

#include <string>

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

// The module's file, relative to the folder of dbgate.so.
inline constexpr const char* OracleModuleFile = "dbgate/oracle.so";

// What dbgate lends the module for the life of the process.
struct TOracleHost {
  bool (*Interrupted)();  // dbgate's interruption flag (Interruption.h)
};

// The module's one export, named OracleEntryName: a session over `identifier`, not yet logged
// on; the caller owns it (and deletes it through TSession's virtual destructor).
using TOracleEntry = TSession* (*)(const TOracleHost* host, const std::string& identifier, const std::string& user,
                                   const std::string& password, TCharset charset);
inline constexpr const char* OracleEntryName = "dbgateOracleSession";

}  // namespace tessera::dbgate
