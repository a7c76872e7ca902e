// The Oracle back end: no Oracle client library can be built against here, so every logon is
// refused with a message that says so.
#include "dbgate/DataAccess.h"

namespace tessera::dbgate {
namespace {

class TOracleSession final : public TSession {
 public:
  explicit TOracleSession(std::string identifier) : identifier_(std::move(identifier)) {}
  void LogOn() override {
    throw TDbError("Oracle client library is not available: cannot connect to \"" + identifier_ +
                   "\"");
  }
  bool Connected() const override { return false; }
  void LogOff() override {}
  std::unique_ptr<TDataSet> CreateDataSet() override {
    throw TDbError("not connected");
  }

 private:
  std::string identifier_;
};

}  // namespace

std::unique_ptr<TSession> CreateOracleSession(const std::string& identifier) {
  return std::make_unique<TOracleSession>(identifier);
}

}  // namespace tessera::dbgate
