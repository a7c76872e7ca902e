// Choosing the back end of a logon: aliases from dbgate.ini, then the form of the text.
#include "dbgate/DataAccess.h"

#include "dbgate/GateIni.h"
#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

// Turns the Database text of a logon into a target, and a target into a session. ResolveTarget
// trims the text and tries it as an alias; the alias's text, or else the text itself, goes to
// ByForm, which tests explicit prefixes before looser signs and ends at Oracle. CreateSession then
// picks the constructor by the target's back end.
bool EndsWithNoCase(const std::string& text, std::string_view end) {
  return text.size() >= end.size() &&
         LowerAscii(std::string_view(text).substr(text.size() - end.size())) == end;
}

TTarget ByForm(const std::string& text, const std::string& programFolder) {
  const std::string lower = LowerAscii(text);
  auto sqlite = [&](std::string path) {
    // With the program folder "/srv", "data/a.db" becomes "/srv/data/a.db"; an absolute or empty
    // path is kept.
    if (!path.empty() && path[0] != '/') path = programFolder + "/" + path;
    return TTarget{TBackend::Sqlite, path};
  };
  if (lower.rfind("sqlite:", 0) == 0) return sqlite(text.substr(7));
  // Tested before the file endings, so "oracle:sales.db" stays an Oracle identifier.
  if (lower.rfind("oracle:", 0) == 0) return {TBackend::Oracle, text.substr(7)};
  if (EndsWithNoCase(text, ".db") || EndsWithNoCase(text, ".sqlite") ||
      EndsWithNoCase(text, ".sqlite3"))
    return sqlite(text);
  if (lower.rfind("postgresql://", 0) == 0 || lower.rfind("postgres://", 0) == 0 ||
      text.find('=') != std::string::npos)
    return {TBackend::Postgres, text};
  return {TBackend::Oracle, text};
}

}  // namespace

TTarget ResolveTarget(const std::string& database, const TGateSettings& settings,
                      const std::string& programFolder) {
  const std::string name = Trim(database);
  if (!name.empty()) {
    const std::string alias = settings.Alias(name);
    // The alias's text is not looked up again, so an alias cannot name another alias; one with an
    // empty target counts as not found.
    if (!alias.empty()) return ByForm(alias, programFolder);
  }
  return ByForm(name, programFolder);
}

TTarget ResolveTarget(const std::string& database, const std::string& iniFile,
                      const std::string& programFolder) {
  return ResolveTarget(database, *ReadGateSettings(iniFile), programFolder);
}

std::unique_ptr<TSession> CreateSession(const TTarget& target, const std::string& user,
                                        const std::string& password) {
  switch (target.Backend) {
    case TBackend::Sqlite:
      return CreateSqliteSession(target.Address);
    case TBackend::Postgres:
      return CreatePostgresSession(target.Address, user, password, target.Charset);
    case TBackend::Oracle:
      break;
  }
  return CreateOracleSession(target.Address, user, password, target.Charset);
}

}  // namespace tessera::dbgate
