// The SQLite back end: the database is an existing file; every connection gets the Oracle
// dialect pages are written in (dual, chr, to_date, sysdate, nvl).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <iterator>
#include <vector>
#include <ctime>
#include <string_view>
#include <utility>

#include "dbgate/DataAccess.h"
#include "dbgate/Dialect.h"
#include "dbgate/Interruption.h"
#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

struct TDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct TStmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using TDbPtr = std::unique_ptr<sqlite3, TDbCloser>;
using TStmtPtr = std::unique_ptr<sqlite3_stmt, TStmtFinalizer>;

std::string_view ArgText(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// chr(n): the one byte n (code page 1251 text).
void Chr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const char c = static_cast<char>(sqlite3_value_int(argv[0]) & 0xFF);
  sqlite3_result_text(ctx, &c, 1, SQLITE_TRANSIENT);
}

// nvl(a, b): b when a is null.
void Nvl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_value(ctx, sqlite3_value_type(argv[0]) == SQLITE_NULL ? argv[1] : argv[0]);
}

// sysdate(): the local date and time as "YYYY-MM-DD HH:MM:SS", which sorts and compares like
// the values to_date produces.
void Sysdate(sqlite3_context* ctx, int, sqlite3_value**) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  sqlite3_result_text(ctx, buf, static_cast<int>(n), SQLITE_TRANSIENT);
}

// to_date(text, format): the format's fields dd, mm, yyyy (yy), hh24 (hh), mi and ss read from
// text; any other format byte matches one byte of text. The result is "YYYY-MM-DD" or, with a
// time field, "YYYY-MM-DD HH:MM:SS". Null or empty text is null (empty text is null in the
// dialect); text that does not fit the format, or names no real date, fails the statement, so
// a mistyped date is refused rather than stored as null or as a day that does not exist.
void ToDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string text(ArgText(argv[0]));
  if (text.empty()) return sqlite3_result_null(ctx);
  const std::string fmt = LowerAscii(ArgText(argv[1]));
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool hasTime = false;
  std::size_t t = 0, f = 0;
  auto number = [&](int maxDigits, int& out) {
    int digits = 0, value = 0;
    while (t < text.size() && digits < maxDigits && std::isdigit(static_cast<unsigned char>(text[t]))) {
      value = value * 10 + (text[t++] - '0');
      ++digits;
    }
    out = value;
    return digits > 0;
  };
  bool ok = true;
  while (ok && f < fmt.size()) {
    auto starts = [&](std::string_view token) { return fmt.compare(f, token.size(), token) == 0; };
    if (starts("yyyy")) ok = number(4, year), f += 4;
    else if (starts("yy")) ok = number(2, year), year += 2000, f += 2;
    else if (starts("mm")) ok = number(2, month), f += 2;
    else if (starts("dd")) ok = number(2, day), f += 2;
    else if (starts("hh24")) ok = number(2, hour), hasTime = true, f += 4;
    else if (starts("hh")) ok = number(2, hour), hasTime = true, f += 2;
    else if (starts("mi")) ok = number(2, minute), hasTime = true, f += 2;
    else if (starts("ss")) ok = number(2, second), hasTime = true, f += 2;
    else ok = t < text.size(), ++t, ++f;
  }
  static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (!ok || t != text.size() || year < 1 || month < 1 || month > 12 || day < 1 ||
      day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59) {
    const std::string why = "to_date: '" + text + "' is no date of the format '" +
                            std::string(ArgText(argv[1])) + "'";
    return sqlite3_result_error(ctx, why.c_str(), static_cast<int>(why.size()));
  }
  char buf[40];
  const int n = hasTime ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month,
                                        day, hour, minute, second)
                        : std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  sqlite3_result_text(ctx, buf, n, SQLITE_TRANSIENT);
}

// Oracle writes sysdate without parentheses; SQLite needs a call.
constexpr TWordRewrite kSqliteWords[] = {{"SYSDATE", "sysdate()", TWordRewrite::Bare}};

bool NumericDeclType(const char* decl) {
  if (!decl) return false;
  const std::string d = UpperAscii(decl);
  for (const char* word : {"INT", "REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL", "NUMBER"})
    if (d.find(word) != std::string::npos) return true;
  return false;
}

// The prepared statements a connection keeps for its next calls, by their text, the most
// recently used last. A statement is in the cache only while no data set runs it.
class TStatementCache {
 public:
  static constexpr std::size_t kSize = 16;

  // The prepared statement of `sql`, taken out of the cache, or null.
  TStmtPtr Take(const std::string& sql) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->first != sql) continue;
      TStmtPtr stmt = std::move(it->second);
      items_.erase(std::next(it).base());
      return stmt;
    }
    return nullptr;
  }
  // Keeps a statement that has run, reset for its next run.
  void Put(const std::string& sql, TStmtPtr stmt) {
    sqlite3_reset(stmt.get());
    if (items_.size() == kSize) items_.erase(items_.begin());
    items_.emplace_back(sql, std::move(stmt));
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, TStmtPtr>> items_;
};

class TSqliteDataSet final : public TDataSet {
 public:
  TSqliteDataSet(sqlite3* db, bool& dualMade, bool& dirty, TStatementCache& cache)
      : db_(db), dualMade_(dualMade), dirty_(dirty), cache_(cache) {}
  ~TSqliteDataSet() override { Close(); }

  void SetSql(const std::string& sql) override { sql_ = RewriteWords(RewriteTextJoins(sql), kSqliteWords); }

  void Open() override {
    Close();
    if (!dualMade_ && Mentions(sql_, "DUAL")) {
      // The one-row table of the dialect, private to this connection; the one temporary object
      // a reused connection may keep.
      const bool dirty = dirty_;
      sqlite3_exec(db_, "create temp view if not exists dual as select 'X' as DUMMY", nullptr, nullptr,
                   nullptr);
      dirty_ = dirty;
      dualMade_ = true;
    }
    numeric_.clear();
    stmt_ = cache_.Take(sql_);
    if (!stmt_) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, sql_.c_str(), static_cast<int>(sql_.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                             nullptr) != SQLITE_OK)
        Fail();
      stmt_.reset(raw);
    }
    if (!stmt_) return;  // an empty statement: nothing to run
    const int rc = sqlite3_step(stmt_.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      stmt_.reset();
      Fail();
    }
    if (sqlite3_column_count(stmt_.get()) == 0) {
      // insert, update, ddl: run to the end, no row set (stepping past the end would run the
      // statement again)
      for (int more = rc; more == SQLITE_ROW;) more = sqlite3_step(stmt_.get());
      Close();
      return;
    }
    eof_ = rc == SQLITE_DONE;
  }

  void Close() override {
    if (stmt_) cache_.Put(sql_, std::move(stmt_));
    eof_ = true;
  }
  bool IsOpen() const override { return stmt_ != nullptr; }
  bool Eof() const override { return eof_; }

  void Next() override {
    if (eof_) return;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return;
    eof_ = true;
    if (rc != SQLITE_DONE) Fail();
  }

  int FieldCount() const override { return stmt_ ? sqlite3_column_count(stmt_.get()) : 0; }
  std::string FieldName(int index) const override {
    const char* name = sqlite3_column_name(stmt_.get(), index);
    return name ? name : "";
  }
  std::string FieldText(int index) const override {
    // Numbers as SQLite itself writes them, without its formatter, which costs the row page
    // more than the rest of a row.
    const int type = sqlite3_column_type(stmt_.get(), index);
    if (type == SQLITE_INTEGER) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(stmt_.get(), index)).ptr;
      return std::string(digits, end);
    }
    if (type == SQLITE_FLOAT) {
      // SQLite's "%!.15g": 15 significant digits, and a mantissa without a point gets ".0"
      // (3.0, 1.0e+20). Subnormal numbers, infinities and NaN are left to SQLite.
      const double v = sqlite3_column_double(stmt_.get(), index);
      if (v == 0) return "0.0";
      if (std::isnormal(v)) {
        char text[48];
        const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 15).ptr;
        std::string out(text, end);
        if (out.find('.') == std::string::npos) out.insert(std::min(out.find('e'), out.size()), ".0");
        return out;
      }
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)))
             : std::string();
  }
  bool FieldIsNumeric(int index) const override {
    // A column's declared type holds for every row: read once per statement.
    const auto i = static_cast<std::size_t>(index);
    if (numeric_.size() <= i) numeric_.resize(i + 1, kUnknown);
    if (numeric_[i] == kUnknown) {
      const char* decl = sqlite3_column_decltype(stmt_.get(), index);
      numeric_[i] = !decl ? kByValue : NumericDeclType(decl) ? kNumeric : kText;
    }
    if (numeric_[i] != kByValue) return numeric_[i] == kNumeric;
    // An expression has no declared type: its value decides.
    const int type = sqlite3_column_type(stmt_.get(), index);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  }

 private:
  [[noreturn]] void Fail() const {
    int line = 0, column = 0;
    const int offset = sqlite3_error_offset(db_);
    if (offset >= 0) LineAndColumn(sql_, static_cast<std::size_t>(offset), line, column);
    throw TDbError(sqlite3_errmsg(db_), line, column);
  }

  sqlite3* db_;
  bool& dualMade_;
  bool& dirty_;
  TStatementCache& cache_;
  std::string sql_;
  TStmtPtr stmt_;
  bool eof_ = true;
  enum TKind : char { kUnknown, kNumeric, kText, kByValue };  // kByValue: no declared type
  mutable std::vector<TKind> numeric_;
};

// Whether a statement being prepared sets up state that outlives the call on its connection
// (temporary objects, pragmas, attached files): such a session is not reused.
int NoteSessionState(void* dirty, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_PRAGMA:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      *static_cast<bool*>(dirty) = true;
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

class TSqliteSession final : public TSession {
 public:
  explicit TSqliteSession(std::string path) : path_(std::move(path)) {}

  void LogOn() override {
    LogOff();
    dirty_ = false;
    sqlite3* raw = nullptr;
    // No CREATE flag: a database that does not exist is a refused logon, not a new empty file.
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    TDbPtr db(raw);
    if (rc != SQLITE_OK) {
      throw TDbError(std::string(db ? sqlite3_errmsg(db.get()) : "out of memory") + ": " + path_);
    }
    sqlite3_busy_timeout(db.get(), 5000);
    // Interrupt() reaches a statement that runs; this check also reaches one that starts just
    // after the interruption.
    sqlite3_progress_handler(db.get(), 10000, [](void*) { return Interrupted() ? 1 : 0; }, nullptr);
    sqlite3_create_function(db.get(), "chr", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Chr, nullptr, nullptr);
    sqlite3_create_function(db.get(), "nvl", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Nvl, nullptr, nullptr);
    sqlite3_create_function(db.get(), "to_date", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToDate, nullptr, nullptr);
    sqlite3_create_function(db.get(), "sysdate", 0, SQLITE_UTF8, nullptr, Sysdate, nullptr, nullptr);
    sqlite3_set_authorizer(db.get(), NoteSessionState, &dirty_);
    file_ = FileIdentity();
    db_ = std::move(db);
    dualMade_ = false;
  }
  bool Connected() const override { return db_ != nullptr; }
  void LogOff() override {
    cache_.Clear();  // statements first: the connection closes only once they are finalized
    db_.reset();
  }
  std::unique_ptr<TDataSet> CreateDataSet() override {
    if (!db_) throw TDbError("not connected");
    return std::make_unique<TSqliteDataSet>(db_.get(), dualMade_, dirty_, cache_);
  }
  void Interrupt() override {
    if (db_) sqlite3_interrupt(db_.get());
  }
  bool Reset() override {
    if (!db_ || dirty_) return false;
    if (!sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_.get()) != 0;
  }
  // A file replaced under the same name (a database made anew) is a new database.
  bool Reusable() override { return db_ && FileIdentity() == file_; }

 private:
  std::pair<dev_t, ino_t> FileIdentity() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }

  std::string path_;
  TDbPtr db_;
  TStatementCache cache_;  // after db_: destroyed before it
  bool dualMade_ = false;
  bool dirty_ = false;  // a statement set up state that outlives the call
  std::pair<dev_t, ino_t> file_{0, 0};
};

}  // namespace

std::unique_ptr<TSession> CreateSqliteSession(const std::string& path) {
  return std::make_unique<TSqliteSession>(path);
}

}  // namespace tessera::dbgate
