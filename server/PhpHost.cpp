// Wiring the embedded PHP engine and the external interpreter into the core's page runs.
#include "server/PhpHost.h"

#include "pages/PhpParsing.h"
#include "server/ExecProg.h"

namespace tessera {

TPhpHost::TPhpHost(TServerCore& core) : core_(core) {
  TPhpServices services;
  // Start and Stop happen while the server does not listen, so no run sees pool_ change.
  services.RunInEngine = [this](const std::string& file, const TParamList& vars,
                                std::string& out) {
    return pool_ && pool_->Run(file, vars, out) == TPhpEnginePool::TStatus::Ok;
  };
  services.RunProgram = [this](const std::vector<std::string>& argv,
                               std::vector<std::string>& lines, const TParamList& env) {
    TRunOptions options;
    options.TimeLimit = limit_;
    options.Log = [this](const std::string& line) { core_.Log().AddLogLine(line); };
    options.CancelFd = core_.StopSignalFd();
    RunProgram(argv, lines, &env, options);
  };
  core_.SetPhpRunner(MakePhpRunner(std::move(services)));
}

TPhpHost::~TPhpHost() { Stop(); }

bool TPhpHost::Start(const std::string& libPhpFolder) {
  const TSettings& settings = core_.Settings();
  limit_ = std::chrono::seconds(settings.Limit_GatewaySeconds);
  std::string error;
  pool_ = StartPhpEngine(libPhpFolder, settings.Limit_PhpWorkers, limit_,
                         [this](const std::string& line) { core_.Log().AddLogLine(line); }, error,
                         core_.StopSignalFd());
  if (!pool_) core_.Log().AddLogLine("PHP engine not started: " + error);
  return pool_ != nullptr;
}

void TPhpHost::Stop() {
  if (pool_) pool_->Stop();
}

}  // namespace tessera
