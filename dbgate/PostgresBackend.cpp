// The PostgreSQL back end over libpq: logs on with the call's user and password, in the site's
// charset, with standard conforming strings on, and speaks the statement dialect: the one-row table dual, sysdate, nvl,
// and to_date with empty text as null.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "dbgate/DataAccess.h"
#include "dbgate/Dialect.h"
#include "dbgate/Interruption.h"
#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

struct TConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct TResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TConnPtr = std::unique_ptr<PGconn, TConnCloser>;
using TResultPtr = std::unique_ptr<PGresult, TResultClearer>;
struct TCancelFreer {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using TCancelPtr = std::unique_ptr<PGcancel, TCancelFreer>;

// Asks the server to cancel what the connection runs; nothing happens when it runs nothing.
void CancelRunning(PGcancel* cancel) {
  char buf[256];
  if (cancel) PQcancel(cancel, buf, sizeof buf);
}

// The message without libpq's trailing line break.
std::string Message(const char* text) {
  std::string m = text ? text : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

bool NumericType(Oid type) {
  switch (type) {
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
      return true;
    default:
      return false;
  }
}

constexpr TWordRewrite kPgWords[] = {
    {"SYSDATE", "localtimestamp(0)", TWordRewrite::Bare},
    {"NVL", "coalesce", TWordRewrite::Call},
    // Functions of the session's temporary schema are only found by their qualified name.
    {"TO_DATE", "pg_temp.to_date", TWordRewrite::Call},
};

// What the session has set up for the dialect so far.
struct TSessionObjects {
  bool Dual = false;
  bool ToDate = false;
};

// The statement a page window may read through a cursor: a query (its first word SELECT, VALUES
// or TABLE, after blanks, comments and opening parentheses) that makes no table (SELECT INTO).
bool IsCursorQuery(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(') {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
    } else if (sql.compare(i, 2, "/*") == 0) {
      i = sql.find("*/", i + 2);
      if (i != std::string::npos) i += 2;
    } else {
      break;
    }
  }
  if (i >= sql.size()) return false;
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string word = UpperAscii(std::string_view(sql).substr(i, end - i));
  return (word == "SELECT" || word == "VALUES" || word == "TABLE") && !Mentions(sql, "INTO");
}

// The cursor of a windowed query; one data set runs at a time on a session.
constexpr std::string_view kCursor = "dbgate_window";
// Rows asked for by one FETCH at most, so a window far into a result never holds it all.
constexpr std::uint32_t kMaxBatch = 1000;

// A query with a page window is read through a cursor, in batches the size of the window: the
// server computes the rows fetched and no more, however big the result. Every other statement
// runs at once, its rows coming one at a time (libpq's single-row mode), so a statement closed
// before its last row is cancelled on the server.
class TPgDataSet final : public TDataSet {
 public:
  TPgDataSet(PGconn* conn, TSessionObjects& made) : conn_(conn), made_(made) {}
  ~TPgDataSet() override { Close(); }

  void SetSql(const std::string& sql) override { sql_ = RewriteWords(RewriteTextJoins(sql), kPgWords); }
  void SetRowsWanted(std::uint32_t rows) override { wanted_ = rows; }

  void Open() override {
    Close();
    // Temporary objects live as long as the session, which is this call.
    if (!made_.Dual && Mentions(sql_, "DUAL")) {
      TResultPtr made(PQexec(conn_, "create or replace temp view dual as select 'X'::varchar as dummy"));
      made_.Dual = true;
    }
    if (!made_.ToDate && Mentions(sql_, "PG_TEMP.TO_DATE")) {
      // Empty text is null in the dialect; PostgreSQL's own to_date reads it as year 1 BC.
      TResultPtr made(PQexec(conn_,
                             "create or replace function pg_temp.to_date(text, text) returns date "
                             "language sql immutable as $$select case when $1 = '' then null "
                             "else pg_catalog.to_date($1, $2) end$$"));
      made_.ToDate = true;
    }
    changed_ = -1;
    if (wanted_ > 0 && IsCursorQuery(sql_)) {
      OpenCursor();
      changed_ = 0;
      return;
    }
    if (!PQsendQuery(conn_, sql_.c_str())) throw TDbError(Message(PQerrorMessage(conn_)));
    pending_ = true;
    // An interruption that came while the statement was being sent found nothing to cancel.
    if (Interrupted()) CancelRunning(TCancelPtr(PQgetCancel(conn_)).get());
    PQsetSingleRowMode(conn_);
    TResultPtr first(PQgetResult(conn_));
    const ExecStatusType status = first ? PQresultStatus(first.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      changed_ = 0;
      open_ = true;
      rows_ = std::move(first);
      if (status == PGRES_TUPLES_OK) Finish();  // no rows at all
      return;
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      // Empty for a command that counts no rows (ddl, set).
      const char* const count = status == PGRES_COMMAND_OK ? PQcmdTuples(first.get()) : "";
      changed_ = *count ? std::strtoll(count, nullptr, 10) : 0;
      Finish();
      return;
    }
    const TDbError error = ErrorOf(first.get());
    Finish();
    throw error;
  }

  void Close() override {
    if (cursor_) {
      cursor_ = false;
      // Our own transaction ends (and the cursor with it); in the page's own one the cursor is
      // closed, unless a failure has already aborted that transaction.
      const PGTransactionStatusType status = PQtransactionStatus(conn_);
      if (ownTransaction_) Run(status == PQTRANS_INTRANS ? "commit" : "rollback");
      else if (status == PQTRANS_INTRANS) Run("close " + std::string(kCursor));
    }
    if (pending_) {
      // Rows are still coming. Those the server has sent already are dropped: when the
      // statement has ended there, nothing is left to cancel, and a cancel costs the server a
      // new process and the call a wait for it. Otherwise the server is asked to stop.
      if (Interrupted() || !DropSentRows()) CancelRunning(TCancelPtr(PQgetCancel(conn_)).get());
      Finish();
    }
    open_ = false;
    rows_.reset();
    at_ = 0;
  }
  bool IsOpen() const override { return open_; }
  std::int64_t RowsChanged() const override { return changed_; }
  bool Eof() const override {
    if (!rows_) return true;
    return cursor_ ? at_ >= PQntuples(rows_.get()) : PQresultStatus(rows_.get()) != PGRES_SINGLE_TUPLE;
  }
  void Next() override {
    if (cursor_) {
      if (Eof()) return;
      if (++at_ < PQntuples(rows_.get())) return;
      if (lastBatch_) {
        rows_.reset();
        return;
      }
      return FetchBatch();
    }
    if (Eof() || !pending_) {
      rows_.reset();
      return;
    }
    TResultPtr next(PQgetResult(conn_));
    const ExecStatusType status = next ? PQresultStatus(next.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_SINGLE_TUPLE) {
      rows_ = std::move(next);
      return;
    }
    rows_.reset();
    if (status == PGRES_TUPLES_OK) {
      Finish();
      return;
    }
    const TDbError error = ErrorOf(next.get());
    Finish();
    throw error;
  }
  int FieldCount() const override { return rows_ ? PQnfields(rows_.get()) : 0; }
  std::string FieldName(int index) const override { return PQfname(rows_.get(), index); }
  std::string FieldText(int index) const override {
    std::string out;
    FieldTextTo(index, out);
    return out;
  }
  void FieldTextTo(int index, std::string& out) const override {
    if (PQgetisnull(rows_.get(), at_, index)) out.clear();
    else out.assign(PQgetvalue(rows_.get(), at_, index), static_cast<std::size_t>(PQgetlength(rows_.get(), at_, index)));
  }
  bool FieldIsNumeric(int index) const override { return NumericType(PQftype(rows_.get(), index)); }

 private:
  // Declares the cursor and fetches its first batch in one round trip; outside a transaction
  // the cursor gets one of its own, which Close ends.
  void OpenCursor() {
    ownTransaction_ = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    fetched_ = 0;
    const std::string prefix =
        std::string(ownTransaction_ ? "begin; " : "") + "declare " + std::string(kCursor) + " no scroll cursor for ";
    // The line break ends a line comment the statement may end with.
    const std::string text = prefix + sql_ + "\n; " + FetchText();
    if (!PQsendQuery(conn_, text.c_str())) throw TDbError(Message(PQerrorMessage(conn_)));
    pending_ = true;
    if (Interrupted()) CancelRunning(TCancelPtr(PQgetCancel(conn_)).get());
    // The results in order: begin, declare, fetch. A failure before the fetch is the
    // statement's (it cannot be opened); one of the fetch is a failure while reading its rows,
    // which gives no rows.
    const int declared = ownTransaction_ ? 2 : 1;
    int done = 0;
    TResultPtr fetched;
    std::optional<TDbError> error;
    while (TResultPtr result{PQgetResult(conn_)}) {
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_COMMAND_OK) ++done;
      else if (status == PGRES_TUPLES_OK) fetched = std::move(result);
      else if (!error && done < declared) error = ErrorOf(result.get(), prefix.size());
    }
    pending_ = false;
    cursor_ = true;  // Close ends what was begun, also after a failure
    if (error || done < declared) {
      Close();
      throw error ? *error : TDbError(Message(PQerrorMessage(conn_)));
    }
    open_ = true;
    if (fetched) TakeBatch(std::move(fetched));
  }

  std::string FetchText() {
    asked_ = fetched_ < wanted_ ? std::min(wanted_ - fetched_, kMaxBatch) : kMaxBatch;
    return "fetch forward " + std::to_string(asked_) + " from " + std::string(kCursor);
  }

  void TakeBatch(TResultPtr batch) {
    const auto n = static_cast<std::uint32_t>(PQntuples(batch.get()));
    fetched_ += n;
    lastBatch_ = n < asked_;
    rows_ = std::move(batch);
    at_ = 0;
  }

  void FetchBatch() {
    TResultPtr batch(PQexec(conn_, FetchText().c_str()));
    if (!batch || PQresultStatus(batch.get()) != PGRES_TUPLES_OK) {
      rows_.reset();
      throw ErrorOf(batch.get());
    }
    TakeBatch(std::move(batch));
  }

  bool Run(const std::string& command) {
    TResultPtr done(PQexec(conn_, command.c_str()));
    return done && PQresultStatus(done.get()) == PGRES_COMMAND_OK;
  }

  // Reads the results that have arrived, waiting a millisecond at a time for more while they
  // keep coming, a bounded number of times. True when the statement's results ended.
  bool DropSentRows() {
    constexpr int kWaits = 16;
    for (int wait = 0; wait <= kWaits; ++wait) {
      if (!PQconsumeInput(conn_)) return false;
      while (!PQisBusy(conn_)) {
        if (TResultPtr dropped{PQgetResult(conn_)}; !dropped) {
          pending_ = false;
          return true;
        }
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (wait == kWaits || ::poll(&p, 1, 1) <= 0) return false;
    }
    return false;
  }

  // Reads every result left of the running statement, so the session can run the next one.
  void Finish() {
    while (TResultPtr rest{PQgetResult(conn_)}) {
    }
    pending_ = false;
  }

  // The error of `result`; its position counts from the start of the text sent, which holds
  // `before` characters ahead of the statement.
  TDbError ErrorOf(const PGresult* result, std::size_t before = 0) const {
    int line = 0, column = 0;
    if (const char* pos = result ? PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION) : nullptr) {
      // The position counts characters from 1: bytes of an 8-bit statement, letters of UTF-8.
      const long p = std::strtol(pos, nullptr, 10) - static_cast<long>(before);
      if (p > 0) LineAndColumn(sql_, CharacterOffset(p - 1), line, column);
    }
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return TDbError(Message(primary ? primary : PQerrorMessage(conn_)), line, column);
  }

  // The byte offset of the `characters`-th character of the statement.
  std::size_t CharacterOffset(long characters) const {
    const char* encoding = PQparameterStatus(conn_, "client_encoding");
    if (!encoding || std::string_view(encoding) != "UTF8") return static_cast<std::size_t>(characters);
    std::size_t i = 0;
    for (long n = 0; i < sql_.size(); ++i) {
      if ((static_cast<unsigned char>(sql_[i]) & 0xC0) == 0x80) continue;  // a continuation byte
      if (n++ == characters) break;
    }
    return i;
  }

  PGconn* conn_;
  TSessionObjects& made_;
  std::string sql_;
  std::uint32_t wanted_ = 0;  // rows the caller reads at most (0: all)
  // The rows at hand: a single-row result, or a cursor's batch with `at_` its current row; null
  // past the end.
  TResultPtr rows_;
  int at_ = 0;
  bool open_ = false;
  bool pending_ = false;  // results of the statement are still to be read
  std::int64_t changed_ = -1;  // rows the last Open changed
  // The cursor of a windowed query: whether it is open, in a transaction of its own, and what
  // its fetches asked for and got.
  bool cursor_ = false, ownTransaction_ = false, lastBatch_ = false;
  std::uint32_t asked_ = 0, fetched_ = 0;
};

class TPgSession final : public TSession {
 public:
  TPgSession(std::string conninfo, std::string user, std::string password, TCharset charset)
      : conninfo_(std::move(conninfo)), user_(std::move(user)), password_(std::move(password)),
        charset_(charset) {}

  void LogOn() override {
    LogOff();
    // Pages escape values in '...' literals by doubling quotes alone, which is complete only
    // while backslashes are ordinary characters there; the server's or role's default may
    // differ. Asked for at start-up, the setting is also what DISCARD ALL goes back to; the
    // connection text, read after it, may still override it, and then SetUp sets it.
    std::vector<const char*> keys{"options", "dbname", "connect_timeout", "client_encoding"};
    std::vector<const char*> values{"-c standard_conforming_strings=on", conninfo_.c_str(), "10",
                                    charset_ == TCharset::Utf8 ? "UTF8" : "WIN1251"};
    if (!user_.empty()) keys.push_back("user"), values.push_back(user_.c_str());
    if (!password_.empty()) keys.push_back("password"), values.push_back(password_.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname: the connection text may itself be a URI or keyword/value list.
    TConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!conn) throw TDbError("out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) throw TDbError(Message(PQerrorMessage(conn.get())));
    if (!SetUp(conn.get())) throw TDbError(Message(PQerrorMessage(conn.get())));
    cancel_.reset(PQgetCancel(conn.get()));
    conn_ = std::move(conn);
    made_ = {};
  }
  bool Connected() const override { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  void LogOff() override {
    cancel_.reset();
    conn_.reset();
    discardSent_ = false;
  }
  // PQcancel is safe from another thread, with a cancel object made beforehand.
  void Interrupt() override { CancelRunning(cancel_.get()); }
  std::unique_ptr<TDataSet> CreateDataSet() override {
    if (!conn_) throw TDbError("not connected");
    return std::make_unique<TPgDataSet>(conn_.get(), made_);
  }

  bool Reset() override {
    if (!Connected()) return false;
    switch (PQtransactionStatus(conn_.get())) {
      case PQTRANS_IDLE:
        break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR:
        if (!Run("rollback")) return false;
        break;
      default:  // a statement still running, or the connection lost
        return false;
    }
    // Temporary objects, session settings, prepared statements, locks held for the session:
    // all back to what a new logon finds. The command is sent now and its answer read when the
    // session is next taken (Reusable), so that the call's reply does not wait for the round
    // trip; the server runs it before anything the next call sends.
    if (!PQsendQuery(conn_.get(), "discard all")) return false;
    discardSent_ = true;
    made_ = {};
    return true;
  }

  // An idle connection has nothing to read; something readable is the server ending it (a
  // restart, an idle timeout) or a notice, and reading it tells which.
  bool Reusable() override {
    if (discardSent_ && !DiscardDone()) return false;
    if (!Connected() || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) > 0 && (!PQconsumeInput(conn_.get()) || PQstatus(conn_.get()) != CONNECTION_OK))
      return false;
    return Connected();
  }

 private:
  // Standard conforming strings, unless the server already reports them on.
  static bool SetUp(PGconn* conn) {
    const char* scs = PQparameterStatus(conn, "standard_conforming_strings");
    if (scs && std::string_view(scs) == "on") return true;
    TResultPtr set(PQexec(conn, "set standard_conforming_strings = on"));
    return set && PQresultStatus(set.get()) == PGRES_COMMAND_OK;
  }

  bool Run(const char* command) {
    TResultPtr done(PQexec(conn_.get(), command));
    return done && PQresultStatus(done.get()) == PGRES_COMMAND_OK;
  }

  // The answer to the DISCARD ALL that Reset sent: true when it succeeded and the session is
  // as a new logon finds it.
  bool DiscardDone() {
    discardSent_ = false;
    bool ok = true;
    while (PGresult* raw = PQgetResult(conn_.get())) {
      const TResultPtr result(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK) ok = false;
    }
    return ok && Connected() && SetUp(conn_.get()) && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  }

  std::string conninfo_, user_, password_;
  TCharset charset_;
  TConnPtr conn_;
  TCancelPtr cancel_;
  TSessionObjects made_;
  bool discardSent_ = false;  // Reset's DISCARD ALL awaits its answer
};

}  // namespace

std::unique_ptr<TSession> CreatePostgresSession(const std::string& conninfo, const std::string& user,
                                                const std::string& password, TCharset charset) {
  return std::make_unique<TPgSession>(conninfo, user, password, charset);
}

}  // namespace tessera::dbgate
