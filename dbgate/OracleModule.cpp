// The Oracle module's export, and what it takes from dbgate: the interruption flag.
#include "dbgate/OracleModule.h"

#include <atomic>

#include "dbgate/Interruption.h"

namespace tessera::dbgate {

namespace {
std::atomic<const TOracleHost*> host{nullptr};
}  // namespace

// The module has no flag of its own: dbgate's stands for every call.
bool Interrupted() {
  const TOracleHost* h = host.load(std::memory_order_acquire);
  return h && h->Interrupted && h->Interrupted();
}

}  // namespace tessera::dbgate

extern "C" __attribute__((visibility("default"))) tessera::dbgate::TSession* dbgateOracleSession(
    const tessera::dbgate::TOracleHost* host, const std::string& identifier, const std::string& user,
    const std::string& password, tessera::TCharset charset) {
  tessera::dbgate::host.store(host, std::memory_order_release);
  return tessera::dbgate::CreateOracleSession(identifier, user, password, charset).release();
}
