// The Oracle back end over ODPI-C, which loads the Oracle client library when the first session
// logs on: without a client every logon is refused with ODPI-C's message. Values are fetched as
// text in the site's charset, dates as YYYY-MM-DD; changes are committed when a call ends
// normally.
#include <dpi.h>

#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "dbgate/DataAccess.h"
#include "dbgate/Dialect.h"
#include "dbgate/Interruption.h"

namespace tessera::dbgate {
namespace {

// The process's ODPI-C context, made at the first logon that finds a client library; until one
// is found every logon tries again (and is refused with the reason).
const dpiContext* Context(std::string& failure) {
  static std::mutex lock;
  static dpiContext* context = nullptr;
  static bool reported = false;
  std::lock_guard guard(lock);
  if (context) return context;
  dpiErrorInfo error{};
  if (dpiContext_createWithParams(DPI_MAJOR_VERSION, DPI_MINOR_VERSION, nullptr, &context, &error) == DPI_SUCCESS)
    return context;
  context = nullptr;
  failure.assign(error.message ? error.message : "", error.message ? error.messageLength : 0);
  if (!reported) {
    // Once per process, for the server's standard error (the journal of a service).
    std::fprintf(stderr, "dbgate: Oracle client library not loaded: %s\n", failure.c_str());
    reported = true;
  }
  return nullptr;
}

// Errors after which the session is gone (end of file on the channel, not connected, closed).
bool IsLostSession(const dpiErrorInfo& e) {
  switch (e.code) {
    case 28:     // your session has been killed
    case 1012:   // not logged on
    case 3113:   // end-of-file on communication channel
    case 3114:   // not connected to Oracle
    case 3135:   // connection lost contact
    case 12537:  // TNS: connection closed
      return true;
    default:
      return std::string_view(e.message ? e.message : "").starts_with("DPI-1010") ||
             std::string_view(e.message ? e.message : "").starts_with("DPI-1080");
  }
}

// What a session shares with its data sets.
struct TOracleState {
  const dpiContext* Context = nullptr;
  dpiConn* Conn = nullptr;
  bool Lost = false;   // an error said the session is gone
  bool Dirty = false;  // a statement may have left state a rollback does not undo
};

// The last error of this thread, as a database error; statement errors carry their position.
TDbError LastError(TOracleState& state, const std::string* sql = nullptr) {
  dpiErrorInfo e{};
  dpiContext_getError(state.Context, &e);
  if (IsLostSession(e)) state.Lost = true;
  int line = 0, column = 0;
  if (sql && e.offset > 0) LineAndColumn(*sql, e.offset, line, column);
  return TDbError(std::string(e.message ? e.message : "", e.message ? e.messageLength : 0), line, column);
}

bool IsNumericType(dpiOracleTypeNum type) {
  switch (type) {
    case DPI_ORACLE_TYPE_NUMBER:
    case DPI_ORACLE_TYPE_NATIVE_FLOAT:
    case DPI_ORACLE_TYPE_NATIVE_DOUBLE:
    case DPI_ORACLE_TYPE_NATIVE_INT:
    case DPI_ORACLE_TYPE_NATIVE_UINT:
      return true;
    default:
      return false;
  }
}

// Statements after which a rollback brings the session back to a fresh logon's state.
bool LeavesNoSessionState(const dpiStmtInfo& info) {
  if (info.isPLSQL || info.isDDL) return false;
  switch (info.statementType) {
    case DPI_STMT_TYPE_SELECT:
    case DPI_STMT_TYPE_INSERT:
    case DPI_STMT_TYPE_UPDATE:
    case DPI_STMT_TYPE_DELETE:
    case DPI_STMT_TYPE_MERGE:
    case DPI_STMT_TYPE_COMMIT:
    case DPI_STMT_TYPE_ROLLBACK:
    case DPI_STMT_TYPE_EXPLAIN_PLAN:
      return true;
    default:
      return false;
  }
}

class TOracleDataSet final : public TDataSet {
 public:
  explicit TOracleDataSet(TOracleState& state) : state_(state) {}
  ~TOracleDataSet() override { Close(); }

  void SetSql(const std::string& sql) override { sql_ = RewriteTextJoins(sql); }
  void SetRowsWanted(std::uint32_t rows) override { wanted_ = rows; }

  void Open() override {
    Close();
    changed_ = -1;
    if (Interrupted()) throw TDbError(InterruptedMessage);
    if (dpiConn_prepareStmt(state_.Conn, 0, sql_.data(), static_cast<uint32_t>(sql_.size()), nullptr, 0,
                            &stmt_) != DPI_SUCCESS) {
      stmt_ = nullptr;
      throw LastError(state_, &sql_);
    }
    dpiStmtInfo info{};
    if (dpiStmt_getInfo(stmt_, &info) != DPI_SUCCESS || !LeavesNoSessionState(info)) state_.Dirty = true;
    // Rows come in batches that end with the last row wanted, so that a page window stops the
    // fetching where it ends.
    const uint32_t batch = wanted_ == 0 || wanted_ > kBatch ? kBatch : wanted_;
    dpiStmt_setFetchArraySize(stmt_, batch);
    dpiStmt_setPrefetchRows(stmt_, batch);
    uint32_t columns = 0;
    if (dpiStmt_execute(stmt_, DPI_MODE_EXEC_DEFAULT, &columns) != DPI_SUCCESS) {
      const TDbError error = LastError(state_, &sql_);
      Close();
      throw error;
    }
    if (columns == 0) {  // insert, update, ddl: no row set
      uint64_t count = 0;
      changed_ = dpiStmt_getRowCount(stmt_, &count) == DPI_SUCCESS ? static_cast<std::int64_t>(count) : -1;
      Close();
      return;
    }
    names_.clear();
    numeric_.clear();
    for (uint32_t pos = 1; pos <= columns; ++pos) {
      dpiQueryInfo q{};
      if (dpiStmt_getQueryInfo(stmt_, pos, &q) != DPI_SUCCESS) throw LastError(state_);
      names_.emplace_back(q.name, q.nameLength);
      numeric_.push_back(IsNumericType(q.typeInfo.oracleTypeNum));
      DefineAsText(pos, q.typeInfo);
    }
    changed_ = 0;
    open_ = true;
    Next();
  }

  void Close() override {
    if (stmt_) dpiStmt_release(stmt_);
    stmt_ = nullptr;
    open_ = false;
    eof_ = true;
  }
  bool IsOpen() const override { return open_; }
  std::int64_t RowsChanged() const override { return changed_; }
  bool Eof() const override { return eof_; }
  void Next() override {
    if (!stmt_) return;
    int found = 0;
    uint32_t index = 0;
    if (dpiStmt_fetch(stmt_, &found, &index) != DPI_SUCCESS) {
      eof_ = true;
      throw LastError(state_);
    }
    eof_ = !found;
  }
  int FieldCount() const override { return open_ ? static_cast<int>(names_.size()) : 0; }
  std::string FieldName(int index) const override { return names_.at(static_cast<std::size_t>(index)); }
  std::string FieldText(int index) const override {
    dpiNativeTypeNum type{};
    dpiData* data = nullptr;
    if (dpiStmt_getQueryValue(stmt_, static_cast<uint32_t>(index + 1), &type, &data) != DPI_SUCCESS)
      throw LastError(state_);
    if (!data || data->isNull || type != DPI_NATIVE_TYPE_BYTES) return {};
    return std::string(data->value.asBytes.ptr, data->value.asBytes.length);
  }
  bool FieldIsNumeric(int index) const override { return numeric_.at(static_cast<std::size_t>(index)); }

 private:
  // Every column comes as text, converted by the client: numbers and dates in the session's
  // formats, large objects whole.
  void DefineAsText(uint32_t pos, const dpiDataTypeInfo& type) {
    dpiOracleTypeNum as = DPI_ORACLE_TYPE_VARCHAR;
    uint32_t size = 4000;
    switch (type.oracleTypeNum) {
      case DPI_ORACLE_TYPE_CLOB:
      case DPI_ORACLE_TYPE_NCLOB:
      case DPI_ORACLE_TYPE_LONG_VARCHAR:
      case DPI_ORACLE_TYPE_LONG_NVARCHAR:
        as = DPI_ORACLE_TYPE_LONG_VARCHAR;
        size = 0;
        break;
      case DPI_ORACLE_TYPE_BLOB:
      case DPI_ORACLE_TYPE_LONG_RAW:
        as = DPI_ORACLE_TYPE_LONG_RAW;
        size = 0;
        break;
      case DPI_ORACLE_TYPE_VARCHAR:
      case DPI_ORACLE_TYPE_NVARCHAR:
      case DPI_ORACLE_TYPE_CHAR:
      case DPI_ORACLE_TYPE_NCHAR:
        size = type.clientSizeInBytes ? type.clientSizeInBytes : 4000;
        break;
      case DPI_ORACLE_TYPE_NUMBER:
      case DPI_ORACLE_TYPE_NATIVE_FLOAT:
      case DPI_ORACLE_TYPE_NATIVE_DOUBLE:
      case DPI_ORACLE_TYPE_NATIVE_INT:
      case DPI_ORACLE_TYPE_NATIVE_UINT:
      case DPI_ORACLE_TYPE_DATE:
      case DPI_ORACLE_TYPE_TIMESTAMP:
      case DPI_ORACLE_TYPE_TIMESTAMP_TZ:
      case DPI_ORACLE_TYPE_TIMESTAMP_LTZ:
      case DPI_ORACLE_TYPE_INTERVAL_DS:
      case DPI_ORACLE_TYPE_INTERVAL_YM:
      case DPI_ORACLE_TYPE_ROWID:
        size = 128;
        break;
      case DPI_ORACLE_TYPE_RAW:
        size = type.clientSizeInBytes ? type.clientSizeInBytes * 2 : 4000;  // as hexadecimal text
        break;
      default:
        return;  // objects, cursors and the like keep their own kind and read as empty text
    }
    if (dpiStmt_defineValue(stmt_, pos, as, DPI_NATIVE_TYPE_BYTES, size, 1, nullptr) != DPI_SUCCESS)
      throw LastError(state_);
  }

  static constexpr uint32_t kBatch = 64;

  TOracleState& state_;
  std::string sql_;
  uint32_t wanted_ = 0;
  dpiStmt* stmt_ = nullptr;
  std::vector<std::string> names_;
  std::vector<bool> numeric_;
  bool open_ = false;
  bool eof_ = true;
  std::int64_t changed_ = -1;  // rows the last Open changed
};

class TOracleSession final : public TSession {
 public:
  TOracleSession(std::string identifier, std::string user, std::string password, TCharset charset)
      : identifier_(std::move(identifier)), user_(std::move(user)), password_(std::move(password)),
        charset_(charset) {}
  ~TOracleSession() override { LogOff(); }

  void LogOn() override {
    LogOff();
    std::string failure;
    state_.Context = Context(failure);
    if (!state_.Context)
      throw TDbError("Oracle client library is not available: cannot connect to \"" + identifier_ + "\" (" +
                     failure + ")");
    dpiCommonCreateParams common{};
    if (dpiContext_initCommonCreateParams(state_.Context, &common) != DPI_SUCCESS) throw LastError(state_);
    // Sessions move between request threads, and Interrupt comes from yet another.
    common.createMode = DPI_MODE_CREATE_THREADED;
    common.encoding = common.nencoding = charset_ == TCharset::Utf8 ? "AL32UTF8" : "CL8MSWIN1251";
    dpiConn* conn = nullptr;
    if (dpiConn_create(state_.Context, user_.data(), static_cast<uint32_t>(user_.size()), password_.data(),
                       static_cast<uint32_t>(password_.size()), identifier_.data(),
                       static_cast<uint32_t>(identifier_.size()), &common, nullptr, &conn) != DPI_SUCCESS)
      throw LastError(state_);
    state_.Conn = conn;
    state_.Lost = state_.Dirty = false;
    // Dates read and written as the other back ends do; numbers with a decimal point.
    static const std::string kFormats =
        "alter session set nls_date_format = 'YYYY-MM-DD' nls_timestamp_format = "
        "'YYYY-MM-DD HH24:MI:SS' nls_numeric_characters = '.,'";
    dpiStmt* stmt = nullptr;
    uint32_t columns = 0;
    const bool set = dpiConn_prepareStmt(conn, 0, kFormats.data(), static_cast<uint32_t>(kFormats.size()),
                                         nullptr, 0, &stmt) == DPI_SUCCESS &&
                     dpiStmt_execute(stmt, DPI_MODE_EXEC_DEFAULT, &columns) == DPI_SUCCESS;
    const TDbError error = set ? TDbError("") : LastError(state_);
    if (stmt) dpiStmt_release(stmt);
    if (!set) {
      LogOff();
      throw error;
    }
  }
  bool Connected() const override { return state_.Conn != nullptr && !state_.Lost; }
  void LogOff() override {
    if (!state_.Conn) return;
    // Closing rolls back what is still open.
    dpiConn_close(state_.Conn, DPI_MODE_CONN_CLOSE_DEFAULT, nullptr, 0);
    dpiConn_release(state_.Conn);
    state_.Conn = nullptr;
  }
  std::unique_ptr<TDataSet> CreateDataSet() override {
    if (!state_.Conn) throw TDbError("not connected");
    return std::make_unique<TOracleDataSet>(state_);
  }
  void Interrupt() override {
    if (state_.Conn) dpiConn_breakExecution(state_.Conn);
  }
  void Commit() override {
    if (state_.Conn && dpiConn_commit(state_.Conn) != DPI_SUCCESS) throw LastError(state_);
  }
  bool Reset() override {
    return Connected() && !state_.Dirty && dpiConn_rollback(state_.Conn) == DPI_SUCCESS && !state_.Lost;
  }

 private:
  std::string identifier_, user_, password_;
  TCharset charset_;
  TOracleState state_;
};

}  // namespace

std::unique_ptr<TSession> CreateOracleSession(const std::string& identifier, const std::string& user,
                                              const std::string& password, TCharset charset) {
  return std::make_unique<TOracleSession>(identifier, user, password, charset);
}

}  // namespace tessera::dbgate
