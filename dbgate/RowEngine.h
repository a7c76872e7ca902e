// Folder dbgate/: the data library plug-in. It includes parser/ and the plain C header of
// plugins/, and nothing of the server: it meets the server only through its exports.
//
// The row engine behind getHtmlRows and getRowData: one session per call (from the session
// pool), every statement run in turn, every row rendered through the template.
#pragma once

#include <cstdint>
#include <string>

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

enum TBuildMode { HtmlRows = 0, RowData = 1 };

// Where a call finds its aliases and resolves relative SQLite paths.
struct TGateConfig {
  std::string IniFile;        // lib-db/dbgate.ini beside the library
  std::string ProgramFolder;  // the folder above lib-db
};

// Called by the two row exports: takes a logged-on session, runs the ";"-separated statements
// of Sql, renders the rows of each inside the page window and gives the session back. Database errors become the red error blocks.
std::string BuildRows(TBuildMode Mode, const std::string& Database, const std::string& User,
                      const std::string& Password, const std::string& Sql,
                      const std::string& RowTemplate, std::uint16_t Page, std::uint16_t PageSize,
                      const TGateConfig& Config);

// What this thread's last BuildRows did: the rows its statements changed (-1: not known, as a
// statement met a database error or the back end cannot tell) and the message of the last
// database error it met (empty: none).
struct TCallOutcome {
  std::int64_t RowsChanged = 0;
  std::string Message;
};
const TCallOutcome& ThreadLastOutcome();

// The error blocks that this thread's calls have produced so far: a call met a database error
// when the count grew during it (the exports count such calls for the server's metrics).
std::uint64_t ThreadErrorBlocks();

// Called by the setCharset export: the charset of the calls that follow (their sessions and the
// error blocks).
void SetSiteCharset(TCharset charset);
TCharset SiteCharset();

// Called by checkUser: true when a session with this logon can be opened.
bool CanLogOn(const std::string& Database, const std::string& User, const std::string& Password,
              const TGateConfig& Config);

}  // namespace tessera::dbgate
