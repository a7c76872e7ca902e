// getTableInfo: a table's columns, primary key and foreign keys read from the database's own
// catalogue (SQLite's pragmas, PostgreSQL's pg_catalog, Oracle's all_* views), written in the
// text format that plugins/TesseraPlugin.h documents.
#pragma once

#include <string>

#include "dbgate/RowEngine.h"

namespace tessera::dbgate {

// Called by the getTableInfo export: the table's description, or one "error" line.
std::string TableInfo(const std::string& Database, const std::string& User, const std::string& Password,
                      const std::string& Table, const TGateConfig& Config);

}  // namespace tessera::dbgate
