// getTableInfo over the three back ends: each reads its own catalogue through an ordinary data
// set, so the session, its pool and its charset are those of every other call.
#include "dbgate/TableInfo.h"

#include <map>
#include <optional>
#include <vector>

#include "dbgate/GateIni.h"
#include "dbgate/Interruption.h"
#include "dbgate/SessionPool.h"
#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

// Builds the plain-text description of one table from the database's own catalogue. TableInfo
// leases a session and hands it to the reader of the back end in use, which runs its catalogue
// queries through Query and fills a TTable; Written then turns that into tab-separated lines. A
// reader returns false where it finds no such table. It also reads the columns of each table a
// foreign key refers to, as LabelOf needs them to choose the column shown for a row. Database
// errors travel as exceptions up to TableInfo, which answers with a single "error" line.
struct TColumn {
  // Kind is the back end's type reduced to "N", "D", "S", "T" or "BLOB"; DbType keeps the type as
  // the catalogue gives it.
  std::string Name, Kind, DbType;
  // The limit that goes with a text column of kind "S"; 0 stands for no known limit.
  long Length = 0;
  bool NotNull = false;
  int Key = 0;  // position in the primary key, from 1
  // The database supplies the value: SQLite's rowid key, a PostgreSQL identity, computed or
  // nextval column, an Oracle identity column.
  bool Generated = false;
};

// One foreign key of a single column; the readers leave out keys of several columns. Label is the
// referenced table's column picked by LabelOf.
struct TForeign {
  std::string Column, Table, RefColumn, Label;
};

// Also used for a referenced table, of which just the columns are read and Foreign stays empty.
struct TTable {
  std::string Name;
  std::vector<TColumn> Columns;
  std::vector<TForeign> Foreign;
};

using TRows = std::vector<std::vector<std::string>>;

// Copies the whole result into memory as text, so the data set is gone before a caller sends its
// next query on the same session. Callers take the fields by their position in the select list, so
// a change to a list must be matched by the r[...] indexes that read it.
TRows Query(TSession& session, const std::string& sql) {
  std::unique_ptr<TDataSet> data = session.CreateDataSet();
  data->SetSql(sql);
  data->Open();
  TRows rows;
  // A data set that is not open after Open gives the same empty result as a query without rows.
  if (!data->IsOpen()) return rows;
  for (; !data->Eof(); data->Next()) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < data->FieldCount(); ++i) row.push_back(data->FieldText(i));
  }
  return rows;
}

// A text as an SQL string literal (the three back ends read doubled quotes alike).
std::string Literal(const std::string& text) {
  // Each quote inside the text is doubled so that it does not end the literal: O'Neil becomes
  // 'O''Neil'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

long Number(const std::string& text) {
  try {
    // stol stops at the first character that is no digit, so "20)" gives 20 and "10,2)" gives 10.
    // Text without a leading number, or a number too large for long, throws and ends as 0.
    return text.empty() ? 0 : std::stol(text);
  } catch (...) {
    return 0;
  }
}

// The referenced table's column that names a row best: its first text column outside the key,
// else its first text column, else the referenced column itself.
std::string LabelOf(const TTable& ref, const std::string& refColumn) {
  // Two passes over the columns in table order. With code "S" in the key and title "S" outside it,
  // the first pass returns title though code comes first; were code the sole text column, the
  // second pass would return it.
  for (const bool outsideKey : {true, false})
    for (const TColumn& c : ref.Columns)
      if ((c.Kind == "S" || c.Kind == "T") && (!outsideKey || c.Key == 0)) return c.Name;
  return refColumn;
}

// ---- SQLite: sqlite_master, pragma_table_info, pragma_foreign_key_list ----------------------

std::string SqliteKind(const std::string& type, long& length) {
  // The type is matched by the words it contains, in a fixed order, as SQLite accepts any declared
  // type name. The first match wins, so the order of the tests is part of the result.
  const std::string t = UpperAscii(type);
  const std::size_t open = t.find('(');
  // "VARCHAR(20)" passes "20)" to Number, which gives 20. Numeric types pass here too, so
  // "DECIMAL(10,2)" sets 10 first and the branch below puts it back to 0.
  if (open != std::string::npos) length = Number(t.substr(open + 1));
  auto has = [&](std::string_view word) { return t.find(word) != std::string::npos; };
  if (has("INT") || has("REAL") || has("FLOA") || has("DOUB") || has("NUM") || has("DEC") || has("BOOL")) {
    length = 0;
    return "N";
  }
  // A date with a time of day is no "D" field, whose forms post the day alone: it is edited as
  // text, in the form the database writes it, so that a second save keeps the time.
  if (has("TIME")) {
    length = 0;
    return "S";
  }
  // "DATETIME" contains this word as well; the TIME test has to stay ahead of this one, or such a
  // column would become a "D" field.
  if (has("DATE")) {
    length = 0;
    return "D";
  }
  if (has("BLOB")) return "BLOB";
  // "VARCHAR(40)" is a short text with its limit of 40, while a bare "VARCHAR" has no limit to
  // enforce and falls through to "T".
  if (has("CHAR") && length > 0) return "S";
  length = 0;
  return "T";  // TEXT, CLOB, no declared type
}

// The caller's table is read with foreign set, the tables it refers to without. That stops the
// recursion after one level, so tables that refer to each other or to themselves cannot loop.
bool ReadSqlite(TSession& s, const std::string& table, TTable& out, bool foreign) {
  const TRows found = Query(s, "select name from sqlite_master where type in ('table', 'view') and name = " +
                                   Literal(table) + " collate nocase");
  if (found.empty()) return false;
  // The search ignores case; from here on the stored spelling is used, for the later queries and
  // the reply alike.
  out.Name = found[0][0];
  const TRows cols = Query(s, "select name, type, \"notnull\", pk from pragma_table_info(" + Literal(out.Name) +
                                  ") order by cid");
  // Counts the key columns. The rowid rule below needs the total, so it can run just after all
  // columns are read: in a key of two INTEGER columns, the one at position 1 is not generated.
  int keys = 0;
  for (const auto& r : cols) {
    TColumn c;
    c.Name = r[0];
    c.DbType = r[1];
    // Also sets c.Length, which SqliteKind takes by reference.
    c.Kind = SqliteKind(r[1], c.Length);
    c.NotNull = r[2] == "1";
    c.Key = static_cast<int>(Number(r[3]));
    keys += c.Key > 0;
    out.Columns.push_back(std::move(c));
  }
  // A key of one column declared INTEGER is the rowid: SQLite gives it its value.
  for (TColumn& c : out.Columns)
    if (keys == 1 && c.Key == 1 && UpperAscii(Trim(c.DbType)) == "INTEGER") c.Generated = true, c.NotNull = true;
  if (!foreign) return true;
  const TRows fks = Query(s, "select \"id\", \"table\", \"from\", \"to\" from pragma_foreign_key_list(" +
                                 Literal(out.Name) + ") order by \"id\", \"seq\"");
  std::map<std::string, int> parts;
  for (const auto& r : fks) ++parts[r[0]];
  for (const auto& r : fks) {
    if (parts[r[0]] != 1) continue;  // a key of several columns names no single row
    TTable ref;
    // SQLite lets a key refer to a table that does not exist; such a key is left out and the rest
    // of the description stands.
    if (!ReadSqlite(s, r[1], ref, false)) continue;
    std::string refColumn = r[3];
    if (refColumn.empty())  // the referenced table's primary key
      for (const TColumn& c : ref.Columns)
        if (c.Key == 1) refColumn = c.Name;
    // The referenced column must be settled before this call, since LabelOf falls back to it when
    // the table has no text column.
    out.Foreign.push_back({r[2], ref.Name, refColumn, LabelOf(ref, refColumn)});
  }
  return true;
}

// ---- PostgreSQL: pg_catalog ------------------------------------------------------------------

std::string PostgresKind(const std::string& type, long length) {
  // Keyed by pg_type's internal names, so integer is found as "int4" and char(n) as "bpchar". A
  // type missing from the map, such as uuid or bool, is edited as short text.
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"int2", "N"},      {"int4", "N"},  {"int8", "N"},        {"numeric", "N"},     {"float4", "N"},
      {"float8", "N"},    {"money", "N"}, {"oid", "N"},         {"date", "D"},        {"bytea", "BLOB"},
      {"text", "T"},  // timestamps and times are edited as text (see SqliteKind)
  };
  // varchar(30) arrives with length 30 and is "S"; varchar without a limit arrives with 0 and is
  // "T".
  if ((type == "varchar" || type == "bpchar")) return length > 0 ? "S" : "T";
  const auto k = kinds.find(type);
  return k == kinds.end() ? "S" : k->second;
}

// The select list gives r[0] to r[6] of ReadPostgresColumns: name, internal type, written type,
// length, not null, key position, generated. For varchar and bpchar the stored modifier is the
// limit plus 4, so varchar(30) holds 34 and yields 30, and -1, no limit, yields 0. The key
// position comes from unnesting the primary index's column numbers with ordinality. Positive
// attnum leaves out system columns. The text ends open, for the caller to append the table's oid.
constexpr std::string_view kPgColumns =
    "select a.attname, t.typname, pg_catalog.format_type(a.atttypid, a.atttypmod), "
    "case when t.typname in ('varchar', 'bpchar') and a.atttypmod > 4 then a.atttypmod - 4 else 0 end, "
    "case when a.attnotnull then 1 else 0 end, "
    "coalesce((select k.n from pg_catalog.pg_index x cross join lateral "
    "unnest(x.indkey::int2[]) with ordinality as k(att, n) "
    "where x.indrelid = a.attrelid and x.indisprimary and k.att = a.attnum), 0), "
    "case when a.attidentity <> '' or a.attgenerated <> '' or "
    "coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') like 'nextval(%' then 1 else 0 end "
    "from pg_catalog.pg_attribute a join pg_catalog.pg_type t on t.oid = a.atttypid "
    "left join pg_catalog.pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum "
    "where a.attnum > 0 and not a.attisdropped and a.attrelid = ";

// The oid is appended without quotes: both callers pass one that an earlier catalogue query
// returned, not text from the request.
void ReadPostgresColumns(TSession& s, const std::string& oid, TTable& out) {
  for (const auto& r : Query(s, std::string(kPgColumns) + oid + " order by a.attnum")) {
    TColumn c;
    c.Name = r[0];
    c.DbType = r[2];
    c.Length = Number(r[3]);
    // The kind depends on the length as well as the type, so Length has to be set first.
    c.Kind = PostgresKind(r[1], c.Length);
    if (c.Kind != "S") c.Length = 0;
    c.NotNull = r[4] == "1";
    c.Key = static_cast<int>(Number(r[5]));
    c.Generated = r[6] == "1";
    out.Columns.push_back(std::move(c));
  }
}

bool ReadPostgres(TSession& s, const std::string& table, TTable& out) {
  TRows found;
  // The name as written, else folded to lower case as PostgreSQL folds an unquoted name.
  for (const std::string& name : {table, LowerAscii(table)}) {
    // The visibility test keeps to the table an unqualified name would reach through the search
    // path, so a namesake in another schema is not picked up. The relkinds are tables, partitioned
    // tables, views, materialized views and foreign tables.
    found = Query(s, "select c.oid, c.relname from pg_catalog.pg_class c where c.relkind in "
                     "('r', 'p', 'v', 'm', 'f') and pg_catalog.pg_table_is_visible(c.oid) and c.relname = " +
                         Literal(name));
    // The exact spelling is tried first, so with both "Orders" and "orders" present, asking for
    // Orders finds the former.
    if (!found.empty()) break;
  }
  if (found.empty()) return false;
  out.Name = found[0][1];
  ReadPostgresColumns(s, found[0][0], out);
  // Element 1 of conkey and confkey is the whole key here, as the where clause admits keys of one
  // column alone.
  const TRows fks = Query(
      s, "select a.attname, rc.relname, ra.attname, rc.oid from pg_catalog.pg_constraint k "
         "join pg_catalog.pg_class rc on rc.oid = k.confrelid "
         "join pg_catalog.pg_attribute a on a.attrelid = k.conrelid and a.attnum = k.conkey[1] "
         "join pg_catalog.pg_attribute ra on ra.attrelid = k.confrelid and ra.attnum = k.confkey[1] "
         "where k.contype = 'f' and pg_catalog.array_length(k.conkey, 1) = 1 and k.conrelid = " +
             found[0][0] + " order by k.conname");
  for (const auto& r : fks) {
    TTable ref;
    // Read by oid rather than by name, so the referenced table need not be visible on the search
    // path.
    ReadPostgresColumns(s, r[3], ref);
    out.Foreign.push_back({r[0], r[1], r[2], LabelOf(ref, r[2])});
  }
  return true;
}

// ---- Oracle: all_tables, all_tab_columns, all_constraints ------------------------------------

constexpr std::string_view kSchema = "sys_context('USERENV', 'CURRENT_SCHEMA')";

std::string OracleKind(const std::string& type) {
  const std::string t = UpperAscii(type);
  // Exact names, but for the prefix test that takes in BINARY_FLOAT and BINARY_DOUBLE.
  if (t == "NUMBER" || t == "FLOAT" || t == "INTEGER" || t.rfind("BINARY_", 0) == 0) return "N";
  if (t == "DATE") return "D";  // TIMESTAMP columns are edited as text (see SqliteKind)
  if (t == "BLOB" || t == "RAW" || t == "LONG RAW") return "BLOB";
  if (t == "CLOB" || t == "NCLOB" || t == "LONG") return "T";
  return "S";
}

// Doubles as the test of existence: no columns means no such table or view. In that case out is
// left untouched, so ReadOracle can try a second spelling with the same object.
bool ReadOracleColumns(TSession& s, const std::string& name, TTable& out) {
  // kSchema is an SQL expression the server evaluates, so it goes in unquoted, while the name
  // becomes a literal.
  const std::string where = " where owner = " + std::string(kSchema) + " and table_name = " + Literal(name);
  const TRows cols = Query(s, "select column_name, data_type, char_length, case when nullable = 'N' then 1 else 0 "
                              "end, identity_column from all_tab_columns" + where + " order by column_id");
  if (cols.empty()) return false;
  out.Name = name;
  // Maps a key column to its position in the primary key; columns missing from it get Key 0 below.
  std::map<std::string, int> keys;
  for (const auto& r : Query(s, "select cc.column_name, cc.position from all_constraints c join all_cons_columns cc "
                                "on cc.owner = c.owner and cc.constraint_name = c.constraint_name "
                                "where c.constraint_type = 'P' and c.owner = " + std::string(kSchema) +
                                    " and c.table_name = " + Literal(name)))
    keys[r[0]] = static_cast<int>(Number(r[1]));
  for (const auto& r : cols) {
    TColumn c;
    c.Name = r[0];
    c.DbType = r[1];
    c.Kind = OracleKind(r[1]);
    c.Length = c.Kind == "S" ? Number(r[2]) : 0;
    c.NotNull = r[3] == "1";
    c.Key = keys.count(c.Name) ? keys[c.Name] : 0;
    c.Generated = r[4] == "YES";
    out.Columns.push_back(std::move(c));
  }
  return true;
}

bool ReadOracle(TSession& s, const std::string& table, TTable& out) {
  // The name as written, else in capitals as Oracle stores an unquoted name.
  bool found = false;
  for (const std::string& name : {table, UpperAscii(table)})
    if ((found = ReadOracleColumns(s, name, out))) break;
  if (!found) return false;
  // Joining on equal positions pairs each column of the key with the one it refers to. Without
  // that, a key of two columns would give four rows instead of two.
  const TRows fks = Query(
      s, "select c.constraint_name, cc.column_name, r.table_name, rc.column_name from all_constraints c "
         "join all_cons_columns cc on cc.owner = c.owner and cc.constraint_name = c.constraint_name "
         "join all_constraints r on r.owner = c.r_owner and r.constraint_name = c.r_constraint_name "
         "join all_cons_columns rc on rc.owner = r.owner and rc.constraint_name = r.constraint_name "
         "and rc.position = cc.position where c.constraint_type = 'R' and c.owner = " + std::string(kSchema) +
             " and c.table_name = " + Literal(out.Name) + " order by c.constraint_name, cc.position");
  // Counts rows per constraint name, as ReadSqlite does per id. Names do not clash, since the
  // query keeps to one owner.
  std::map<std::string, int> parts;
  for (const auto& r : fks) ++parts[r[0]];
  for (const auto& r : fks) {
    if (parts[r[0]] != 1) continue;
    TTable ref;
    // The columns are looked up in the current schema, so a key to a table found only in another
    // schema is left out.
    if (!ReadOracleColumns(s, r[2], ref)) continue;
    out.Foreign.push_back({r[1], r[2], r[3], LabelOf(ref, r[3])});
  }
  return true;
}

// ---- The text ---------------------------------------------------------------------------------

std::string ErrorLine(std::string message) {
  // A tab or line break inside a message would look like a further field or line of the reply.
  for (char& c : message)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return "error\t" + message + "\n";
}

// Fields are written without escaping, so text holding a separator cannot be represented; Written
// tests names and types with this first.
bool Plain(const std::string& text) { return text.find_first_of("\t\r\n") == std::string::npos; }

std::string Written(const TTable& t, TBackend backend) {
  // Indexed by the enumerator's value, so the order here must follow that of TBackend.
  static constexpr std::string_view kBackend[] = {"sqlite", "postgresql", "oracle"};
  std::string out = "backend\t" + std::string(kBackend[static_cast<int>(backend)]) + "\n";
  // Returning the error drops the lines gathered in out: the reply is a description or one error
  // line, not a mixture.
  if (!Plain(t.Name)) return ErrorLine("the table's name holds a tab or a line break");
  out += "table\t" + t.Name + "\n";
  for (const TColumn& c : t.Columns) {
    if (!Plain(c.Name) || !Plain(c.DbType)) return ErrorLine("a column's name or type holds a tab or a line break");
    // A SQLite key column id INTEGER gives the fields column, id, N, INTEGER, 0, 1, 1, 1: length,
    // not null, key position and generated come last.
    out += "column\t" + c.Name + "\t" + c.Kind + "\t" + c.DbType + "\t" + std::to_string(c.Length) + "\t" +
           (c.NotNull ? "1" : "0") + "\t" + std::to_string(c.Key) + "\t" + (c.Generated ? "1" : "0") + "\n";
  }
  for (const TForeign& f : t.Foreign) {
    // A foreign key that cannot be written is skipped alone, while a column that cannot be written
    // fails the whole reply.
    if (!Plain(f.Table) || !Plain(f.RefColumn) || !Plain(f.Label)) continue;
    out += "foreign\t" + f.Column + "\t" + f.Table + "\t" + f.RefColumn + "\t" + f.Label + "\n";
  }
  return out;
}

}  // namespace

std::string TableInfo(const std::string& Database, const std::string& User, const std::string& Password,
                      const std::string& Table, const TGateConfig& Config) {
  try {
    // Tested before the settings are read or a session is taken, so an interrupted call does no
    // database work.
    if (Interrupted()) return ErrorLine(InterruptedMessage);
    const std::shared_ptr<const TGateSettings> settings = ReadGateSettings(Config.IniFile);
    TTarget target = ResolveTarget(Database, *settings, Config.ProgramFolder);
    // The charset is part of the target and has to be set before a session is acquired for it.
    target.Charset = SiteCharset();
    const TSessionLease session = AcquireSession(target, User, Password, settings->PoolSize);
    TTable table;
    bool found = false;
    switch (target.Backend) {
      case TBackend::Sqlite: found = ReadSqlite(*session, Table, table, true); break;
      case TBackend::Postgres: found = ReadPostgres(*session, Table, table); break;
      case TBackend::Oracle: found = ReadOracle(*session, Table, table); break;
    }
    // Ends the transaction of the catalogue reads before the lease is given up, whether or not the
    // table was found.
    session->Commit();
    // PostgreSQL allows a table without columns; it is reported like a missing one.
    if (!found || table.Columns.empty()) return ErrorLine("no table or view " + Table);
    return Written(table, target.Backend);
  } catch (const TDbError& e) {
    return ErrorLine(e.what());
  } catch (const std::exception& e) {
    return ErrorLine(e.what());
  }
}

}  // namespace tessera::dbgate
