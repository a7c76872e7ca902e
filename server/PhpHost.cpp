// Wiring the embedded PHP engine and the external interpreter into the core's page runs.
#include "server/PhpHost.h"

#include <memory>

#include "pages/PhpParsing.h"
#include "server/CgiRun.h"
#include "server/ExecProg.h"

namespace tessera {

namespace {

// Why an engine run failed, for the page's failure note.
void NoteEngineFailure(TPhpEnginePool::TStatus status, const std::string& message) {
  using S = TPhpEnginePool::TStatus;
  switch (status) {
    case S::Fatal: NotePhpRunFailure(message.empty() ? "the script ended with a fatal error" : message); break;
    case S::NoFile: NotePhpRunFailure("the PHP engine found no such script"); break;
    case S::Failed: NotePhpRunFailure("the PHP worker failed and was replaced"); break;
    case S::TimedOut: NotePhpRunFailure("the script ran out of time"); break;
    default: break;
  }
}

}  // namespace

TPhpHost::TPhpHost(TServerCore& core) : core_(core) {
  TPhpServices services;
  // Start and Stop happen while the server does not listen, so no run sees pool_ change.
  services.RunInEngine = [this](const std::string& file, const TParamList& vars,
                                std::string& out) {
    if (!pool_) return false;
    const TPhpEnginePool::TStatus status = pool_->Run(file, vars, out);
    if (status == TPhpEnginePool::TStatus::OutputLimit) throw EOutputLimit("PHP script output limit");
    NoteEngineFailure(status, out);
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
  plain_ = MakePhpRunner(std::move(services));
  core_.SetPhpRunner(plain_);
  core_.SetPhpDocumentRunner([this](const THttpRequest& request, const std::string& path,
                                    const std::string& relativePath, TCgiHead& head) -> TPhpRunner {
    // Only the first run of the document itself answers the request; an INCLUDE of it later
    // runs as any included page does. The runner lives no longer than the request's run, as
    // the request and the head it refers to, and is called as it is, never copied: the flag
    // lives in it.
    return [this, &request, &path, &relativePath, &head, answered = false](
               const std::string& FileName, const TParamList& InParams, TParamList& OutParams,
               const TParamList& EnvList, bool UseInnerEngine, const std::string& InterpreterPath,
               std::string& OutText) mutable {
      if (answered || FileName != path) {
        plain_(FileName, InParams, OutParams, EnvList, UseInnerEngine, InterpreterPath, OutText);
        return;
      }
      answered = true;
      RunDocument(request, path, relativePath, head, OutParams, UseInnerEngine, InterpreterPath,
                  OutText);
    };
  });
}

void TPhpHost::RunDocument(const THttpRequest& request, const std::string& path,
                           const std::string& relativePath, TCgiHead& head, TParamList& OutParams,
                           bool UseInnerEngine, const std::string& InterpreterPath,
                           std::string& OutText) {
  OutText.clear();
  const TSettings& settings = core_.Settings();
  const TCgiScript script{relativePath, path, path.substr(0, path.size() - relativePath.size())};
  TCgiMetaBlock meta;
  CgiMetaVariables(request, script, {std::to_string(PortNumber(settings.edPort)), settings.cbSSL}, meta);
  meta.Add("PHP_SELF", relativePath);
  // A CGI interpreter runs nothing unless this says that a server (not a visitor) started it.
  meta.Add("REDIRECT_STATUS", "200");
  const std::string& body = request.Body;
  std::string output, headText;
  std::size_t bodyStart = 0;
  try {
    if (UseInnerEngine) {
      if (!pool_) return;
      const std::string contentType = body.empty() ? std::string() : request.Header("Content-Type");
      const std::vector<std::string_view> server = meta.Views();
      const TPhpHttpRequest http{request.Method,           request.Query,
                                 contentType,              body,
                                 meta.Cookie(),            meta.Uri(),
                                 server};
      const TPhpEnginePool::TStatus status = pool_->RunHttp(path, http, output, headText);
      if (status == TPhpEnginePool::TStatus::OutputLimit) throw EOutputLimit("PHP script output limit");
      NoteEngineFailure(status, output);
      if (status != TPhpEnginePool::TStatus::Ok) return;
      TCgiHead read;
      if (ReadCgiHead(headText, read, bodyStart) == TCgiHeadRead::Complete) head = std::move(read);
      OutText = std::move(output);
    } else {
      TRunOptions options;
      options.TimeLimit = limit_;
      options.OutputLimit = outputLimit_;
      options.Log = [this](const std::string& line) { core_.Log().AddLogLine(line); };
      options.CancelFd = core_.StopSignalFd();
      TProgramIo io;
      io.Input = body;
      io.Output = [&output](std::string_view chunk) {
        output.append(chunk);
        return true;
      };
      io.Folder = path.substr(0, path.rfind('/'));
      const TParamList env = meta.List();
      const TRunEnd end = RunProgramIo({InterpreterPath}, &env, io, options);
      if (end == TRunEnd::OutputLimit) throw EOutputLimit("PHP interpreter output limit");
      if (end == TRunEnd::NotStarted) return;
      TCgiHead read;
      if (ReadCgiHead(output, read, bodyStart) == TCgiHeadRead::Complete) {
        if (read.Status >= 500) NotePhpRunFailure("the PHP interpreter answered " + std::to_string(read.Status));
        head = std::move(read);
        OutText = output.substr(bodyStart);
      } else {
        // Output without header lines keeps the rule of the plain runs.
        OutText = DropPhpHeaderLines(SplitLines(output));
      }
    }
  } catch (const EOutputLimit&) {
    throw;  // the request's reply is 502
  } catch (...) {
    OutText.clear();  // a run that fails gives an empty page
  }
  TakeEjectTag(OutText, OutParams);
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
  core_.SetPhpLane(pool_ ? settings.Limit_PhpWorkers : 0);
  return pool_ != nullptr;
}

void TPhpHost::Stop() {
  if (pool_) pool_->Stop();
}

}  // namespace tessera
