// Building the inputs of pages and gateway programs, and running a document by its kind.
#include "server/RunEnv.h"

#include <chrono>

#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"
#include "http/ClientOrigin.h"
#include "server/CgiRun.h"
#include "server/Dispatch.h"
#include "server/ExecProg.h"

namespace tessera {

TParamList BuildEnvList(const THttpRequest& request) {
  return TParamList{
      "REMOTE_ADDR=" + request.ClientAddress,
      "HTTP_HOST=" + request.Host,
      "REQUEST_METHOD=" + request.Method,
      "URL=" + request.Document,
      "QUERY_STRING=" + request.RawParams,
      "REMOTE_ADDR=" + request.ClientAddress,
      "HTTP_ACCEPT=" + request.Header("Accept"),
      "HTTP_USER_AGENT=" + request.Header("User-Agent"),
      std::string("SERVER_SOFTWARE=") + ServerSoftware,
  };
}

bool UsesInnerPhp(const TSettings& settings) {
  return settings.cbInnerPHP || settings.Edit1PhpFullName.empty();
}

TParamPhpWorker PhpWorkerOf(const TSettings& settings) {
  TParamPhpWorker worker;
  worker.InnerPhp = UsesInnerPhp(settings);
  worker.PhpPath = settings.Edit1PhpFullName;
  return worker;
}

namespace {
// The credentials pages see: the request's, trimmed, when the server authenticates; else the
// login of anonymous visitors, as set.
std::pair<std::string, std::string> LogonOf(const THttpRequest& request, const TSettings& settings) {
  if (!settings.cbAuthentication) return {settings.Edit_DefaultUser, settings.Edit_DefaultPassword};
  return {Trim(request.UserName), Trim(request.Password)};
}

// The limits a gateway or CGI program runs under, and where its reports go.
TRunOptions ProgramOptions(const TDispatchContext& server, const TSettings& settings) {
  TRunOptions options;
  options.TimeLimit = std::chrono::seconds(settings.Limit_GatewaySeconds);
  TEventLog& log = server.Log;
  options.Log = [&log](const std::string& line) { log.AddLogLine(line); };
  options.CancelFd = server.CancelFd;
  options.OutputLimit = static_cast<std::size_t>(settings.Limit_OutputBytes);
  return options;
}
}  // namespace

bool IsDebugClient(const std::string& clients, const std::string& address) {
  TTrustedProxies allowed;
  return allowed.Parse(clients) && allowed.Contains(address);
}

void RunDocument(const std::string& path, const std::string& relativePath,
                 const THttpRequest& request, const TDispatchContext& server,
                 const TSettings& settings, TParserResult& result, const TCgiBodyStream& stream) {
  std::size_t dot = relativePath.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : UpperAscii(relativePath.substr(dot));
  if (IsCgiProgram(relativePath)) {
    const TRunOptions options = ProgramOptions(server, settings);
    const TCgiScript script{relativePath, path, path.substr(0, path.size() - relativePath.size())};
    RunCgiProgram(request, script, {std::to_string(PortNumber(settings.edPort)), settings.cbSSL}, options, result, stream);
  } else if (ext == ".EXE") {
    std::vector<std::string> output;
    const TRunOptions options = ProgramOptions(server, settings);
    const TParamList env = BuildEnvList(request);
    result.BadGateway = RunProgram(path, output, &env, options) == TRunEnd::OutputLimit;
    result.Text.clear();
    for (const auto& line : output) result.Text.append(line).append("\r\n");
    result.NotProcessed = false;
  } else if (ext == ".DLL") {
    result.Text = "<b>In this version DLL is not supported.</b>";
    result.NotProcessed = false;
  } else {
    const auto [user, password] = LogonOf(request, settings);
    // The requested PHP page itself speaks HTTP: its head goes into the reply.
    TCgiHead head;
    TPhpRunner documentRunner;
    if (server.PhpDocumentRunner && GetPageKind(path) == PageKindPhp)
      documentRunner = server.PhpDocumentRunner(request, path, relativePath, head);
    // Only the PHP interpreter reads the environment lines (the embedded engine gets the
    // request's variables its own way): they are made when an interpreter run starts, not for
    // every page or engine run.
    const TPhpRunner& phpRunner = documentRunner ? documentRunner : server.PhpRunner;
    TPhpRunner runnerWithEnv;
    if (phpRunner)
      runnerWithEnv = [&phpRunner, &request](const std::string& FileName, const TParamList& InParams,
                                             TParamList& OutParams, const TParamList&, bool UseInnerEngine,
                                             const std::string& InterpreterPath, std::string& OutText) {
        static const TParamList none;
        phpRunner(FileName, InParams, OutParams, UseInnerEngine ? none : BuildEnvList(request),
                  UseInnerEngine, InterpreterPath, OutText);
      };
    TPageRun run;
    run.PhpRunner = &runnerWithEnv;
    run.PhpWorker = PhpWorkerOf(settings);
    run.DbLibs = server.DbLibs;
    run.TagLibs = server.TagLibs;
    run.RecordPage = {settings.RecordPage_Database, settings.RecordPage_User, settings.RecordPage_Password,
                     CharsetOf(settings.Site_Charset)};
    run.Cancel = server.Stopping;
    run.Debug = settings.Site_Debug && IsDebugClient(settings.Site_DebugClients, request.ClientAddress);
    // Every failure's line names the page and the line of its tag, whatever the mode.
    const auto logFailures = [&] {
      for (const std::string& line : result.FailureLines) server.Log.AddLogLine(line);
    };
    try {
      ProcessPage(path, relativePath, request, user, password, run, result);
      const int pageStatus = result.Status;  // a development panel's 500
      PutCgiHead(std::move(head), result);
      if (result.Status == 0) result.Status = pageStatus;
    } catch (const EOutputLimit&) {
      result = TParserResult{};  // the run was stopped and logged where it ran
      result.BadGateway = true;
    } catch (const std::exception&) {
      logFailures();
      throw;
    }
    logFailures();
  }
}

}  // namespace tessera
