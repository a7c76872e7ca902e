// The SQLite back end: the database is an existing file; every connection gets the Oracle
// dialect pages are written in (dual, chr, to_date, to_char, sysdate, nvl).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <chrono>
#include <iterator>
#include <vector>
#include <ctime>
#include <string_view>
#include <utility>

#include "dbgate/Collation.h"
#include "dbgate/DataAccess.h"
#include "dbgate/Dialect.h"
#include "dbgate/FixedDigits.h"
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

// to_char(number, format): the number formats of the dialect. "9" is a digit (a leading zero
// left blank), "0" a digit always shown, "." or "D" the decimal point, "," or "G" a group
// separator, a leading "FM" drops the blanks (and the trailing zeros of "9" places after the
// point). Without FM the text is as wide as the format plus a place for the sign. A number with
// more integer digits than places gives "#" in every place.
struct TNumberFormat {
  std::string text;  // the format without its FM
  bool fm = false;
  std::size_t point = std::string::npos;
  int intPlaces = 0, zeroFrom = -1;  // zeroFrom: the first "0" place, counted from the right
  int decimals = 0;
  std::string_view IntPart() const { return std::string_view(text).substr(0, point); }
  std::string_view FracPart() const {
    return point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
  }
};

TNumberFormat ParseNumberFormat(std::string_view format) {
  TNumberFormat f;
  if (format.size() >= 2 && UpperAscii(format.substr(0, 2)) == "FM") f.fm = true, format.remove_prefix(2);
  f.text = std::string(format);
  f.point = format.find_first_of(".Dd");
  const std::string_view intPart = f.IntPart();
  for (char c : intPart)
    if (c == '9' || c == '0') ++f.intPlaces;
  for (int i = 0, place = f.intPlaces; i < static_cast<int>(intPart.size()); ++i) {
    if (intPart[static_cast<std::size_t>(i)] != '9' && intPart[static_cast<std::size_t>(i)] != '0') continue;
    if (intPart[static_cast<std::size_t>(i)] == '0' && f.zeroFrom < 0) f.zeroFrom = place;
    --place;
  }
  const std::string_view fracPart = f.FracPart();
  f.decimals = static_cast<int>(std::count_if(fracPart.begin(), fracPart.end(),
                                              [](char c) { return c == '9' || c == '0'; }));
  return f;
}

std::string FormatNumber(double value, const TNumberFormat& f) {
  TDigitBuffer digits;
  const std::string_view all = FixedDigits(std::fabs(value), f.decimals, digits);
  const std::size_t dot = all.find('.');
  std::string_view intDigits(all.substr(0, dot));
  const std::string_view fracDigits(dot == std::string_view::npos ? std::string_view() : all.substr(dot + 1));
  const bool negative = value < 0 && (intDigits.find_first_not_of('0') != std::string_view::npos ||
                                      fracDigits.find_first_not_of('0') != std::string_view::npos);
  if (intDigits == "0") intDigits = std::string_view();  // a leading zero is shown by a "0" place only
  const std::size_t width = f.text.size() + 1;
  if (static_cast<int>(intDigits.size()) > f.intPlaces) return std::string(f.fm ? width - 1 : width, '#');
  // Every character of the format gives one of the text at most, and the sign one more: the text
  // is written after a leading blank, in the room it can take, and the sign replaces the blank
  // right before the first character shown (the blanks before it all stay blanks).
  std::string out(width + 1, ' ');
  char* const text = out.data() + 1;
  std::size_t n = 0;
  bool started = false;
  int place = f.intPlaces;
  for (char c : f.IntPart()) {
    if (c == '9' || c == '0') {
      const int have = static_cast<int>(intDigits.size());
      if (place <= have) {
        text[n++] = intDigits[static_cast<std::size_t>(have - place)];
        started = true;
      } else if (f.zeroFrom >= place) {
        text[n++] = '0';
        started = true;
      } else {
        text[n++] = ' ';
      }
      --place;
    } else if (c == ',' || c == 'G' || c == 'g') {
      text[n++] = started ? ',' : ' ';
    } else {
      text[n++] = c;
    }
  }
  if (f.point != std::string::npos) {
    text[n++] = '.';
    std::size_t k = 0;
    std::size_t keep = n;  // with FM: where the text ends once trailing "9" zeros go
    for (char c : f.FracPart()) {
      if (c != '9' && c != '0') {
        text[n++] = c;
        continue;
      }
      const char d = k < fracDigits.size() ? fracDigits[k] : '0';
      ++k;
      text[n++] = d;
      if (c == '0' || d != '0') keep = n;
    }
    if (f.fm) n = keep;
  }
  std::size_t signAt = 0;  // in `out`: the blank right before the first character shown
  while (signAt < n && text[signAt] == ' ') ++signAt;
  out[signAt] = negative ? '-' : ' ';
  out.resize(n + 1);
  // FM drops the blanks before the text, and the sign's place too when it is blank.
  if (f.fm) out.erase(0, negative ? signAt : signAt + 1);
  return out;
}

// to_char(date, format): a date or date and time as to_date and sysdate write them
// ("YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS"), in a format of yyyy, yy, mm, dd, hh24, hh (12-hour),
// mi and ss (any letter case); other characters, and text in double quotes, as written. False
// when the value is no such date.
bool DateToChar(std::string_view value, std::string_view format, std::string& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto field = [&](std::size_t at, std::size_t len, int& v) {
    if (at + len > value.size()) return false;
    const auto [end, ec] = std::from_chars(value.data() + at, value.data() + at + len, v);
    return ec == std::errc() && end == value.data() + at + len;
  };
  const bool date = value.size() >= 10 && value[4] == '-' && value[7] == '-' && field(0, 4, year) &&
                    field(5, 2, month) && field(8, 2, day);
  const bool time = value.size() == 19 && (value[10] == ' ' || value[10] == 'T') && value[13] == ':' &&
                    value[16] == ':' && field(11, 2, hour) && field(14, 2, minute) && field(17, 2, second);
  if (!date || (value.size() != 10 && !time)) return false;
  const std::string upper = UpperAscii(format);
  char buf[8];
  auto two = [&](int v) { std::snprintf(buf, sizeof buf, "%02d", v % 100); out += buf; };
  for (std::size_t f = 0; f < format.size();) {
    auto starts = [&](std::string_view token) { return upper.compare(f, token.size(), token) == 0; };
    if (format[f] == '"') {
      const std::size_t close = format.find('"', f + 1);
      out.append(format.substr(f + 1, (close == std::string_view::npos ? format.size() : close) - f - 1));
      f = close == std::string_view::npos ? format.size() : close + 1;
    } else if (starts("YYYY")) {
      std::snprintf(buf, sizeof buf, "%04d", year);
      out += buf, f += 4;
    } else if (starts("YY")) {
      two(year), f += 2;
    } else if (starts("MM")) {
      two(month), f += 2;
    } else if (starts("DD")) {
      two(day), f += 2;
    } else if (starts("HH24")) {
      two(hour), f += 4;
    } else if (starts("HH12") || starts("HH")) {
      two(hour % 12 == 0 ? 12 : hour % 12), f += starts("HH12") ? 4 : 2;
    } else if (starts("MI")) {
      two(minute), f += 2;
    } else if (starts("SS")) {
      two(second), f += 2;
    } else {
      out += format[f++];
    }
  }
  return true;
}

// A number format holds nothing but the places, the point, group separators and FM.
bool IsNumberFormat(std::string_view format) {
  if (format.size() >= 2 && UpperAscii(format.substr(0, 2)) == "FM") format.remove_prefix(2);
  return !format.empty() && format.find_first_not_of("90.,DGdg") == std::string_view::npos;
}

// A to_char format read once: whether it is a number format and, if so, its places.
struct TCharFormat {
  bool number = false;
  TNumberFormat places;
};

TCharFormat ReadCharFormat(std::string_view format) {
  TCharFormat f;
  f.number = IsNumberFormat(format);
  if (f.number) f.places = ParseNumberFormat(format);
  return f;
}

// Speed: a page's format is a constant of its statement, so the format is read on the first row
// and kept with the statement (SQLite's auxiliary data of a constant argument) for the rest;
// a format SQLite does not keep (one from a column) is read again on every row, the plain way,
// to the same text (a test compares the two).
const TCharFormat& CharFormat(sqlite3_context* ctx, sqlite3_value* format, TCharFormat& plain) {
  if (const auto* kept = static_cast<const TCharFormat*>(sqlite3_get_auxdata(ctx, 1))) return *kept;
  auto read = std::make_unique<TCharFormat>(ReadCharFormat(ArgText(format)));
  plain = *read;
  sqlite3_set_auxdata(ctx, 1, read.release(), [](void* p) { std::unique_ptr<TCharFormat>(static_cast<TCharFormat*>(p)); });
  return plain;
}

// A function's text result. Given as NUL-terminated (length -1) where it holds no NUL, SQLite
// keeps the terminator with its copy and need not copy it again when the value is read as text.
void ResultText(sqlite3_context* ctx, const std::string& text) {
  if (text.find('\0') == std::string::npos) return sqlite3_result_text(ctx, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// to_char(value, format): a number or a date as text in the dialect's formats (above). Null
// stays null; a value that does not fit its format fails the statement.
void ToChar(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int type = sqlite3_value_type(argv[0]);
  if (type == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  TCharFormat plain;
  const TCharFormat& read = CharFormat(ctx, argv[1], plain);
  std::string out;
  if (read.number) {
    // A number stored as text (a column of no numeric type) is read as one.
    const int numeric = type == SQLITE_TEXT ? sqlite3_value_numeric_type(argv[0]) : type;
    if (numeric == SQLITE_INTEGER || numeric == SQLITE_FLOAT) {
      return ResultText(ctx, FormatNumber(sqlite3_value_double(argv[0]), read.places));
    }
  } else if (DateToChar(ArgText(argv[0]), ArgText(argv[1]), out)) {
    return ResultText(ctx, out);
  }
  const std::string why = "to_char: '" + std::string(ArgText(argv[0])) + "' does not fit the format '" +
                          std::string(ArgText(argv[1])) + "'";
  sqlite3_result_error(ctx, why.c_str(), static_cast<int>(why.size()));
}

// Oracle writes sysdate without parentheses; SQLite needs a call.
constexpr TWordRewrite kSqliteWords[] = {{"SYSDATE", "sysdate()", TWordRewrite::Bare}};

// A double as to_chars(general, 15) writes it, for the common case of a number of at most six
// decimals between 1e-4 and 1e15 (prices, measures), without the general formatter, which costs
// a row more than the rest of it. When v times 10^k rounds to a whole number N of at most 15
// digits, v lies within half a unit of N's last place of N / 10^k, so its 15 significant digits
// are those of N. The length written to `out` (room for 24 bytes), or 0 when the number is no
// such one.
std::size_t ShortDecimal(double v, char* out) {
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 1e15)) return 0;
  double scale = 1;
  for (std::size_t k = 0; k <= 6; ++k, scale *= 10) {
    const double p = a * scale;
    if (p >= 1e15) return 0;
    // p < 1e15: the cast is exact for a whole number and cheaper than a call of floor.
    const auto whole = static_cast<std::uint64_t>(p);
    if (static_cast<double>(whole) != p) continue;
    char digits[24];
    const auto n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, whole).ptr - digits);
    // N's last k digits are the decimals (zeros in front when N is shorter), its others the whole part.
    char* o = out;
    if (v < 0) *o++ = '-';
    if (n > k) o = std::copy(digits, digits + (n - k), o);
    else *o++ = '0';
    char decimals[8];
    std::size_t d = 0;
    for (std::size_t z = n; z < k; ++z) decimals[d++] = '0';
    for (std::size_t i = n > k ? n - k : 0; i < n; ++i) decimals[d++] = digits[i];
    while (d > 0 && decimals[d - 1] == '0') --d;
    if (d > 0) {
      *o++ = '.';
      o = std::copy(decimals, decimals + d, o);
    }
    return static_cast<std::size_t>(o - out);
  }
  return 0;
}

// A real as SQLite's "%!.15g" writes it: 15 significant digits, and a mantissa without a point
// gets ".0" (3.0, 1.0e+20). Written to `out` (32 bytes); the length, or 0 for subnormal
// numbers, infinities and NaN, which are left to SQLite.
std::size_t RealText(double v, char* out) {
  if (v == 0) {
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  std::size_t n = ShortDecimal(v, out);
  if (n == 0) {
    if (!std::isnormal(v)) return 0;
    n = static_cast<std::size_t>(std::to_chars(out, out + 30, v, std::chars_format::general, 15).ptr - out);
  }
  char* const end = out + n;
  if (std::find(out, end, '.') == end) {
    char* const exponent = std::find(out, end, 'e');
    std::move_backward(exponent, end, end + 2);
    exponent[0] = '.';
    exponent[1] = '0';
    n += 2;
  }
  return n;
}

bool NumericDeclType(const char* decl) {
  if (!decl) return false;
  const std::string d = UpperAscii(decl);
  for (const char* word : {"INT", "REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL", "NUMBER"})
    if (d.find(word) != std::string::npos) return true;
  return false;
}

// A statement prepared on a connection: the text a page sent, the text SQLite got (the dialect's
// words rewritten) and the prepared statement.
struct TPrepared {
  std::string Raw, Sql;
  TStmtPtr Stmt;
  bool Running = false;  // a data set runs it
};

// The prepared statements a connection keeps for its next calls, by the text the page sent, the
// most recently used last: a statement a page runs again is neither rewritten nor prepared again.
class TStatementCache {
 public:
  static constexpr std::size_t kSize = 16;

  // The prepared statement of `raw` that no data set runs, now running, or null.
  TPrepared* Take(const std::string& raw) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if ((*it)->Running || (*it)->Raw != raw) continue;
      std::rotate(std::next(it).base(), std::next(it).base() + 1, items_.end());  // now the last
      items_.back()->Running = true;
      return items_.back().get();
    }
    return nullptr;
  }
  // Keeps a statement just prepared, running; the least recently used one that does not run
  // makes room.
  TPrepared* Add(const std::string& raw, std::string sql, TStmtPtr stmt) {
    if (items_.size() >= kSize) {
      const auto idle = std::find_if(items_.begin(), items_.end(), [](const auto& p) { return !p->Running; });
      if (idle != items_.end()) items_.erase(idle);
    }
    items_.push_back(std::make_unique<TPrepared>(TPrepared{raw, std::move(sql), std::move(stmt), true}));
    return items_.back().get();
  }
  // A statement that has run, reset for its next run.
  void Give(TPrepared* prepared) {
    sqlite3_reset(prepared->Stmt.get());
    prepared->Running = false;
  }
  // A statement that failed is not kept.
  void Drop(TPrepared* prepared) {
    std::erase_if(items_, [&](const auto& p) { return p.get() == prepared; });
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TPrepared>> items_;
};

class TSqliteDataSet final : public TDataSet {
 public:
  TSqliteDataSet(sqlite3* db, bool& dualMade, bool& dirty, TStatementCache& cache)
      : db_(db), dualMade_(dualMade), dirty_(dirty), cache_(cache) {}
  ~TSqliteDataSet() override { Close(); }

  void SetSql(const std::string& sql) override {
    Close();
    raw_ = sql;
  }

  void Open() override {
    Close();
    changed_ = -1;
    numeric_.clear();
    prepared_ = cache_.Take(raw_);
    if (!prepared_) {
      sql_ = RewriteWords(RewriteTextJoins(raw_), kSqliteWords);
      if (!dualMade_ && Mentions(sql_, "DUAL")) {
        // The one-row table of the dialect, private to this connection; the one temporary
        // object a reused connection may keep.
        const bool dirty = dirty_;
        sqlite3_exec(db_, "create temp view if not exists dual as select 'X' as DUMMY", nullptr, nullptr,
                     nullptr);
        dirty_ = dirty;
        dualMade_ = true;
      }
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db_, sql_.c_str(), static_cast<int>(sql_.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                             nullptr) != SQLITE_OK)
        Fail(sql_);
      if (!raw) {  // an empty statement: nothing to run
        changed_ = 0;
        return;
      }
      prepared_ = cache_.Add(raw_, std::move(sql_), TStmtPtr(raw));
    }
    sqlite3_stmt* const stmt = prepared_->Stmt.get();
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db_);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      const std::string sql = prepared_->Sql;
      cache_.Drop(std::exchange(prepared_, nullptr));
      Fail(sql);
    }
    if (sqlite3_column_count(stmt) == 0) {
      // insert, update, ddl: run to the end, no row set (stepping past the end would run the
      // statement again)
      int more = rc;
      while (more == SQLITE_ROW) more = sqlite3_step(stmt);
      if (more != SQLITE_DONE) {
        const std::string sql = prepared_->Sql;
        cache_.Drop(std::exchange(prepared_, nullptr));
        Fail(sql);
      }
      // The total, not sqlite3_changes: that one still holds the last change before a DDL.
      changed_ = sqlite3_total_changes64(db_) - changesBefore;
      Close();
      return;
    }
    changed_ = 0;
    stmt_ = stmt;
    eof_ = rc == SQLITE_DONE;
  }

  void Close() override {
    typeIndex_ = -1;
    if (prepared_) cache_.Give(std::exchange(prepared_, nullptr));
    stmt_ = nullptr;
    eof_ = true;
  }
  bool IsOpen() const override { return stmt_ != nullptr; }
  std::int64_t RowsChanged() const override { return changed_; }
  bool Eof() const override { return eof_; }

  void Next() override {
    typeIndex_ = -1;
    if (eof_) return;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return;
    eof_ = true;
    if (rc != SQLITE_DONE) Fail();
  }

  int FieldCount() const override { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
  std::string FieldName(int index) const override {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
  }
  std::string FieldText(int index) const override {
    std::string out;
    FieldTextTo(index, out);
    return out;
  }
  void FieldTextTo(int index, std::string& out) const override {
    TNumberText number;
    std::string_view view;
    (void)FieldView(index, number, out, view);
    out.assign(view);
  }
  // One look-up of the column's value, whose type stays known for FieldIsNumeric; text is not
  // copied. Numbers as SQLite itself writes them, without its formatter, which costs the row
  // page more than the rest of a row.
  bool FieldView(int index, TNumberText& number, std::string&, std::string_view& view) const override {
    sqlite3_value* const value = sqlite3_column_value(stmt_, index);
    const int type = sqlite3_value_type(value);
    typeIndex_ = index;
    type_ = type;
    std::size_t n = 0;
    if (type == SQLITE_INTEGER)
      n = static_cast<std::size_t>(
          std::to_chars(number.data(), number.data() + number.size(), sqlite3_value_int64(value)).ptr - number.data());
    else if (type == SQLITE_FLOAT)
      n = RealText(sqlite3_value_double(value), number.data());
    if (n > 0) {
      view = std::string_view(number.data(), n);
    } else {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      view = p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
    }
    // The column's kind as FieldIsNumeric knows it once it has looked.
    switch (static_cast<std::size_t>(index) < numeric_.size() ? numeric_[static_cast<std::size_t>(index)] : kUnknown) {
      case kNumeric:
        return true;
      case kText:
        return false;
      case kByValue:
        return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
      case kUnknown:
        break;
    }
    return FieldIsNumeric(index);
  }
  bool FieldIsNumeric(int index) const override {
    // A column's declared type holds for every row: read once per statement.
    const auto i = static_cast<std::size_t>(index);
    if (numeric_.size() <= i) numeric_.resize(i + 1, kUnknown);
    if (numeric_[i] == kUnknown) {
      const char* decl = sqlite3_column_decltype(stmt_, index);
      numeric_[i] = !decl ? kByValue : NumericDeclType(decl) ? kNumeric : kText;
    }
    if (numeric_[i] != kByValue) return numeric_[i] == kNumeric;
    // An expression has no declared type: its value decides (read by FieldTextTo, most often).
    const int type = typeIndex_ == index ? type_ : sqlite3_column_type(stmt_, index);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  }

 private:
  // The error of the statement `sql` (the text SQLite got, where its offset counts).
  [[noreturn]] void Fail(const std::string& sql) const {
    int line = 0, column = 0;
    const int offset = sqlite3_error_offset(db_);
    if (offset >= 0) LineAndColumn(sql, static_cast<std::size_t>(offset), line, column);
    throw TDbError(sqlite3_errmsg(db_), line, column);
  }
  [[noreturn]] void Fail() const { Fail(prepared_ ? prepared_->Sql : sql_); }

  sqlite3* db_;
  bool& dualMade_;
  bool& dirty_;
  TStatementCache& cache_;
  std::string raw_;  // the statement as the page sent it
  std::string sql_;  // the text being prepared
  TPrepared* prepared_ = nullptr;  // the cached statement that runs
  sqlite3_stmt* stmt_ = nullptr;   // its statement while it yields rows
  bool eof_ = true;
  std::int64_t changed_ = -1;  // rows the last Open changed
  enum TKind : char { kUnknown, kNumeric, kText, kByValue };  // kByValue: no declared type
  mutable std::vector<TKind> numeric_;
  mutable int typeIndex_ = -1;  // the column whose value type FieldTextTo read last, in this row
  mutable int type_ = SQLITE_NULL;
};

// How long a session trusts that its file is still the one at its path.
constexpr auto kFileRecheck = std::chrono::seconds(1);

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

// SQLite made ready once, before its first connection: without memory statistics its allocator
// takes no mutex shared by every connection of the process. (Too late when something else in
// the process has started SQLite already: it then keeps its statistics.)
void ConfigureSqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

class TSqliteSession final : public TSession {
 public:
  explicit TSqliteSession(std::string path) : path_(std::move(path)) {}

  void LogOn() override {
    ConfigureSqlite();
    LogOff();
    dirty_ = false;
    sqlite3* raw = nullptr;
    // No CREATE flag: a database that does not exist is a refused logon, not a new empty file.
    // NOMUTEX: a connection is used by one thread at a time (the call that holds it), so it
    // needs no lock of its own.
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
    sqlite3_create_function(db.get(), "to_char", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToChar, nullptr, nullptr);
    sqlite3_create_function(db.get(), "to_date", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToDate, nullptr, nullptr);
    sqlite3_create_function(db.get(), "sysdate", 0, SQLITE_UTF8, nullptr, Sysdate, nullptr, nullptr);
    AddLanguageCollations(db.get());
    sqlite3_set_authorizer(db.get(), NoteSessionState, &dirty_);
    file_ = FileIdentity();
    fileCheckedAt_ = std::chrono::steady_clock::now();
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
  // A file replaced under the same name (a database made anew) is a new database. The name is
  // looked up again at most once a second: a page's call costs no system call for it.
  bool Reusable() override {
    if (!db_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - fileCheckedAt_ < kFileRecheck) return true;
    if (FileIdentity() != file_) return false;
    fileCheckedAt_ = now;
    return true;
  }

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
  std::chrono::steady_clock::time_point fileCheckedAt_;  // when file_ was last found at path_
};

}  // namespace

std::unique_ptr<TSession> CreateSqliteSession(const std::string& path) {
  return std::make_unique<TSqliteSession>(path);
}

}  // namespace tessera::dbgate
