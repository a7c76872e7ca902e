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
    if (!pool_) return false;
    const TPhpEnginePool::TStatus status = pool_->Run(file, vars, out);
    if (status == TPhpEnginePool::TStatus::OutputLimit) throw EOutputLimit("PHP script output limit");
    return status == TPhpEnginePool::TStatus::Ok;
  };
  services.RunProgram = [this](const std::vector<std::string>& argv,
                               std::vector<std::string>& lines, const TParamList& env) {
    TRunOptions options;
    options.TimeLimit = limit_;
    options.OutputLimit = outputLimit_;
    options.Log = [this](const std::string& line) { core_.Log().AddLogLine(line); };
    options.CancelFd = core_.StopSignalFd();
    if (RunProgram(argv, lines, &env, options) == TRunEnd::OutputLimit)
      throw EOutputLimit("PHP interpreter output limit");
  };
  core_.SetPhpRunner(MakePhpRunner(std::move(services)));
}

TPhpHost::~TPhpHost() { Stop(); }

bool TPhpHost::Start(const std::string& libPhpFolder) {
  const TSettings& settings = core_.Settings();
  limit_ = std::chrono::seconds(settings.Limit_GatewaySeconds);
  outputLimit_ = static_cast<std::size_t>(settings.Limit_OutputBytes);
  std::string error;
  pool_ = StartPhpEngine(libPhpFolder, settings.Limit_PhpWorkers, limit_,
                         [this](const std::string& line) { core_.Log().AddLogLine(line); }, error,
                         outputLimit_, core_.StopSignalFd());
  if (!pool_) core_.Log().AddLogLine("PHP engine not started: " + error);
  return pool_ != nullptr;
}

void TPhpHost::Stop() {
  if (pool_) pool_->Stop();
}

}  // namespace tessera
