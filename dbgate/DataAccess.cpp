// Choosing the back end of a logon: aliases from dbgate.ini, then the form of the text.
#include "dbgate/DataAccess.h"

#include <fstream>

#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

bool EndsWithNoCase(const std::string& text, std::string_view end) {
  return text.size() >= end.size() &&
         LowerAscii(std::string_view(text).substr(text.size() - end.size())) == end;
}

// The TARGET of NAME=TARGET in the [databases] section, or empty.
std::string LookUpAlias(const std::string& name, const std::string& iniFile) {
  std::ifstream in(iniFile, std::ios::binary);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      inSection = SameTextCp1251(t, "[databases]");
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = t.find('=');
    if (eq != std::string::npos && SameTextCp1251(Trim(t.substr(0, eq)), name))
      return Trim(t.substr(eq + 1));
  }
  return {};
}

TTarget ByForm(const std::string& text, const std::string& programFolder) {
  const std::string lower = LowerAscii(text);
  auto sqlite = [&](std::string path) {
    if (!path.empty() && path[0] != '/') path = programFolder + "/" + path;
    return TTarget{TBackend::Sqlite, path};
  };
  if (lower.rfind("sqlite:", 0) == 0) return sqlite(text.substr(7));
  if (EndsWithNoCase(text, ".db") || EndsWithNoCase(text, ".sqlite") ||
      EndsWithNoCase(text, ".sqlite3"))
    return sqlite(text);
  if (lower.rfind("postgresql://", 0) == 0 || lower.rfind("postgres://", 0) == 0 ||
      text.find('=') != std::string::npos)
    return {TBackend::Postgres, text};
  return {TBackend::Oracle, text};
}

}  // namespace

TTarget ResolveTarget(const std::string& database, const std::string& iniFile,
                      const std::string& programFolder) {
  const std::string name = Trim(database);
  if (!name.empty()) {
    const std::string alias = LookUpAlias(name, iniFile);
    if (!alias.empty()) return ByForm(alias, programFolder);
  }
  return ByForm(name, programFolder);
}

std::unique_ptr<TSession> CreateSession(const TTarget& target, const std::string& user,
                                        const std::string& password) {
  switch (target.Backend) {
    case TBackend::Sqlite:
      return CreateSqliteSession(target.Address);
    case TBackend::Postgres:
      return CreatePostgresSession(target.Address, user, password);
    case TBackend::Oracle:
      break;
  }
  return CreateOracleSession(target.Address);
}

void LineAndColumn(const std::string& text, std::size_t offset, int& line, int& column) {
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

}  // namespace tessera::dbgate
