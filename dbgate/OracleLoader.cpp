// dbgate's side of the Oracle module: finding and loading it once, and a refused logon without it.
#include <dlfcn.h>

#include <mutex>

#include "dbgate/Interruption.h"
#include "dbgate/OracleModule.h"

namespace tessera::dbgate {
namespace {

// A session that cannot log on: the Oracle module is missing or does not load.
class TNoOracleSession final : public TSession {
 public:
  explicit TNoOracleSession(std::string why) : why_(std::move(why)) {}
  void LogOn() override { throw TDbError(why_); }
  bool Connected() const override { return false; }
  void LogOff() override {}
  std::unique_ptr<TDataSet> CreateDataSet() override { throw TDbError("not connected"); }

 private:
  std::string why_;
};

// The folder of the binary this code is linked into (dbgate.so).
std::string OwnFolder() {
  Dl_info info{};
  std::string self;
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) && info.dli_fname) self = info.dli_fname;
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct TOracleModule {
  TOracleEntry Entry = nullptr;
  std::string Failure;  // why Entry is null
};

// Loaded at the first Oracle logon and kept for the process's life: its sessions, which dbgate's
// pool holds until dbgate itself goes, run its code (so it is never closed; RTLD_NODELETE says
// so to the loader). A module that failed to load is tried again at the next logon, so that an
// installation meanwhile is seen.
TOracleEntry Module(std::string& failure) {
  static std::mutex lock;
  static TOracleEntry entry = nullptr;
  std::lock_guard guard(lock);
  if (entry) return entry;
  const std::string path = OwnFolder() + "/" + OracleModuleFile;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    failure = "dbgate's Oracle back end " + path + " is not loaded: " + (why ? why : "unknown reason") +
              "; it comes with the package tessera-oracle";
    return nullptr;
  }
  entry = reinterpret_cast<TOracleEntry>(::dlsym(handle, OracleEntryName));
  if (!entry) failure = path + " is no Oracle module of this dbgate (it has no " + OracleEntryName + ")";
  return entry;
}

bool HostInterrupted() { return Interrupted(); }
const TOracleHost Host{&HostInterrupted};

}  // namespace

std::unique_ptr<TSession> CreateOracleSession(const std::string& identifier, const std::string& user,
                                              const std::string& password, TCharset charset) {
  std::string failure;
  if (TOracleEntry entry = Module(failure))
    return std::unique_ptr<TSession>(entry(&Host, identifier, user, password, charset));
  return std::make_unique<TNoOracleSession>("Oracle client library is not available: cannot connect to \"" +
                                            identifier + "\" (" + failure + ")");
}

}  // namespace tessera::dbgate
