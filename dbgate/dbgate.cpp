// The dbgate data library: the exports over the row engine and the catalogue reader. No state
// between calls but the
// interruption flag, the idle sessions of the pool, the read dbgate.ini and the call counts;
// each thread's reply buffer lives until that thread's next row call.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "dbgate/Interruption.h"
#include "dbgate/RowEngine.h"
#include "dbgate/SessionPool.h"
#include "dbgate/TableInfo.h"
#include "plugins/TesseraPlugin.h"

namespace {

using namespace tessera::dbgate;

// dbgate.ini lies beside the library; the program folder is the one above lib-db.
TGateConfig FindConfig() {
  Dl_info info{};
  std::string self;
  if (::dladdr(reinterpret_cast<void*>(&FindConfig), &info) && info.dli_fname) self = info.dli_fname;
  const std::size_t slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::size_t up = folder.rfind('/');
  return {folder + "/dbgate.ini", up == std::string::npos ? "." : folder.substr(0, up)};
}

const TGateConfig& Config() {
  static const TGateConfig config = FindConfig();
  return config;
}

const char* Reply(std::string text) {
  thread_local std::string buffer;
  buffer = std::move(text);
  return buffer.c_str();
}

// Counts for the server's metrics; relaxed, as nothing else is ordered by them.
std::atomic<std::uint64_t> calls{0}, errors{0};

void Count(bool failed) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (failed) errors.fetch_add(1, std::memory_order_relaxed);
}

// Runs a row call, counting it and whether it produced an error block.
const char* CountedRows(TBuildMode mode, const char* Database, const char* User, const char* Password,
                        const char* Sql, const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  const std::uint64_t before = ThreadErrorBlocks();
  const char* reply = Reply(BuildRows(mode, Database, User, Password, Sql, RowTemplate, Page, PageSize, Config()));
  Count(ThreadErrorBlocks() != before);
  return reply;
}

}  // namespace

extern "C" {

const char* getName(void) { return "dbgate"; }

const char* getDesc(void) { return "no description"; }

const char* getHtmlRows(const char* Database, const char* User, const char* Password,
                        const char* Sql, const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  return CountedRows(HtmlRows, Database, User, Password, Sql, RowTemplate, Page, PageSize);
}

const char* getRowData(const char* Database, const char* User, const char* Password,
                       const char* Sql, const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  return CountedRows(RowData, Database, User, Password, Sql, RowTemplate, Page, PageSize);
}

uint8_t checkUser(const char* Database, const char* User, const char* Password) {
  const bool on = CanLogOn(Database, User, Password, Config());
  Count(!on);
  return on ? 1 : 0;
}

void setCharset(const char* Charset) {
  const tessera::TCharset charset = tessera::CharsetOf(Charset);
  if (charset != SiteCharset()) DropIdleSessions();  // sessions that speak the other one
  SetSiteCharset(charset);
}

void interruptCalls(uint8_t On) {
  SetInterrupted(On != 0);
  if (On != 0) DropIdleSessions();
}

const char* getLastOutcome(int64_t* RowsChanged) {
  const TCallOutcome& outcome = ThreadLastOutcome();
  *RowsChanged = outcome.RowsChanged;
  return outcome.Message.c_str();  // the thread's own, changed by its next call only
}

const char* getTableInfo(const char* Database, const char* User, const char* Password, const char* Table) {
  return Reply(TableInfo(Database, User, Password, Table, Config()));
}

void getCallCounts(uint64_t* Calls, uint64_t* Errors) {
  *Errors = errors.load(std::memory_order_relaxed);  // before the calls, which grow first
  *Calls = calls.load(std::memory_order_relaxed);
}

}  // extern "C"
