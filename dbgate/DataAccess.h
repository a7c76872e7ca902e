// The data-access layer of dbgate: a database session and a data set over it, with back ends
// for SQLite (the default), PostgreSQL and Oracle, chosen from the logon's Database text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "parser/Charset.h"

namespace tessera::dbgate {

// An error the database reported: its message and, for statement errors, the line and column
// (from 1; 0 when unknown) of the statement text at which it was found.
class TDbError : public std::runtime_error {
 public:
  explicit TDbError(const std::string& message, int line = 0, int column = 0)
      : std::runtime_error(message), Line(line), Column(column) {}
  int Line, Column;
};

// The rows of one statement. Open runs the statement; a statement that yields no row set
// (insert, update, ddl) leaves the data set closed.
class TDataSet {
 public:
  virtual ~TDataSet() = default;
  // Called before Open: the statement to run.
  virtual void SetSql(const std::string& sql) = 0;
  // Called before Open: at most this many rows will be read (0: all of them), so that a back
  // end that fetches rows in batches never fetches past the last one wanted.
  virtual void SetRowsWanted(std::uint32_t) {}
  // Runs the statement and stands on its first row; throws TDbError when the database refuses.
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // True when the data set stands past its last row (at once for an empty result).
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  virtual int FieldCount() const = 0;
  virtual std::string FieldName(int index) const = 0;
  // The current row's value as text; empty for a null value.
  virtual std::string FieldText(int index) const = 0;
  // The same into `out`, whose buffer a back end may reuse from row to row.
  virtual void FieldTextTo(int index, std::string& out) const { out = FieldText(index); }
  // After Open: how many rows the statement inserted, updated or deleted (0 for one that yields
  // rows or changes none); -1 when the back end cannot tell.
  virtual std::int64_t RowsChanged() const { return -1; }
  // Integer, real and exact decimal columns are numeric; text, date and blob columns are not.
  virtual bool FieldIsNumeric(int index) const = 0;
  // Room for the text of a number that FieldView may write.
  using TNumberText = std::array<char, 32>;
  // The current row's value as text in `view`, and whether the field is numeric: what a row's
  // fields are read by. The view stays valid until the next row or until `number` or `scratch`
  // change; a back end may point it into its own row, or write a number into `number` (digits,
  // sign, point and exponent only). By default it is FieldTextTo's text in `scratch`.
  virtual bool FieldView(int index, TNumberText& number, std::string& scratch, std::string_view& view) const {
    (void)number;
    FieldTextTo(index, scratch);
    view = scratch;
    return FieldIsNumeric(index);
  }
};

// One database session, opened by LogOn and closed by LogOff or its destruction.
class TSession {
 public:
  virtual ~TSession() = default;
  // Throws TDbError when the database refuses the logon.
  virtual void LogOn() = 0;
  virtual bool Connected() const = 0;
  virtual void LogOff() = 0;
  // A data set bound to this session; valid while the session lives.
  virtual std::unique_ptr<TDataSet> CreateDataSet() = 0;
  // Called from another thread while the session is logged on: makes the statement it runs
  // fail soon. A back end that cannot do so leaves its statements to run to their end.
  virtual void Interrupt() {}
  // Called when a call's statements have all been run without a failure other than a
  // database error: makes their changes last (a back end that commits each statement by
  // itself has nothing to do).
  virtual void Commit() {}
  // Called after a call, before the session is kept for another: rolls back what is left open
  // and undoes every other state the call set up, as a new logon would find it. False when the
  // session cannot be brought back (it is broken, or holds state it cannot undo); it is then
  // logged off. A back end that returns false is never pooled.
  virtual bool Reset() { return false; }
  // Called before an idle session is handed to a call: false when it is known to be unusable
  // (its server closed it, its database file was replaced).
  virtual bool Reusable() { return Connected(); }
};

// Which back end a Database text names, after aliases are resolved.
enum class TBackend { Sqlite, Postgres, Oracle };

struct TTarget {
  TBackend Backend = TBackend::Oracle;
  std::string Address;  // SQLite: the file path; PostgreSQL: the connection text; Oracle: the identifier
  // The charset the session speaks (PostgreSQL and Oracle convert to it; SQLite passes bytes).
  TCharset Charset = TCharset::Cp1251;
};

struct TGateSettings;

// Called for every logon: resolves Database, first as an alias of the [databases] section of
// the settings (names compared ignoring case), then by its form. Relative SQLite paths are
// taken from `programFolder`.
TTarget ResolveTarget(const std::string& database, const TGateSettings& settings,
                      const std::string& programFolder);
// The same with the settings of dbgate.ini at `iniFile`.
TTarget ResolveTarget(const std::string& database, const std::string& iniFile,
                      const std::string& programFolder);

// A session (not yet logged on) for a resolved target.
std::unique_ptr<TSession> CreateSession(const TTarget& target, const std::string& user,
                                        const std::string& password);

// Back-end constructors (one per source file). The Oracle one loads dbgate's Oracle module
// (OracleModule.h) at its first call; without it the session's logon is refused.
std::unique_ptr<TSession> CreateSqliteSession(const std::string& path);
std::unique_ptr<TSession> CreatePostgresSession(const std::string& conninfo, const std::string& user,
                                                const std::string& password, TCharset charset);
std::unique_ptr<TSession> CreateOracleSession(const std::string& identifier, const std::string& user,
                                              const std::string& password, TCharset charset);

// Line and column (from 1) of a 0-based byte offset within a statement text (Dialect.cpp).
void LineAndColumn(const std::string& text, std::size_t offset, int& line, int& column);

}  // namespace tessera::dbgate
