// The dbgate data library: the six exports over the row engine. No state between calls but the
// interruption flag, the idle sessions of the pool and the read dbgate.ini; each thread's reply
// buffer lives until that thread's next row call.
#include <dlfcn.h>

#include <string>

#include "dbgate/Interruption.h"
#include "dbgate/RowEngine.h"
#include "dbgate/SessionPool.h"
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

}  // namespace

extern "C" {

const char* getName(void) { return "dbgate"; }

const char* getDesc(void) { return "no description"; }

const char* getHtmlRows(const char* Database, const char* User, const char* Password,
                        const char* Sql, const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  return Reply(BuildRows(HtmlRows, Database, User, Password, Sql, RowTemplate, Page, PageSize, Config()));
}

const char* getRowData(const char* Database, const char* User, const char* Password,
                       const char* Sql, const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  return Reply(BuildRows(RowData, Database, User, Password, Sql, RowTemplate, Page, PageSize, Config()));
}

uint8_t checkUser(const char* Database, const char* User, const char* Password) {
  return CanLogOn(Database, User, Password, Config()) ? 1 : 0;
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

}  // extern "C"
