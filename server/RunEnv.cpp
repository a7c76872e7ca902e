// Building the inputs of pages and gateway programs, and running a document by its kind.
#include "server/RunEnv.h"

#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"
#include "server/ExecProg.h"

namespace tessera {

namespace {
// The name and the quoted value a parameter line contributes.
std::pair<std::string_view, std::string> NameAndValue(const TParamList& lines, const std::string& line) {
  if (line.find('=') == std::string::npos) return {std::string_view(), std::string()};
  std::string_view name = TParamList::EntryName(line);
  return {name, EncodeQuotes(lines.Value(name))};
}
}  // namespace

std::string BuildParamText(const TParamList& lines) {
  std::string text;
  for (const auto& line : lines) {
    auto [name, value] = NameAndValue(lines, line);
    text.append(name).append("=").append(value).append(";");
  }
  return text;
}

TParamList PageParamsOf(const TParamList& lines) {
  TParamList page;
  for (const auto& line : lines) {
    auto [name, value] = NameAndValue(lines, line);
    // ParseParamList's rule for an item "name=value": a name the list holds takes the value
    // (an empty one deletes it), any other item is appended whole.
    if (page.Find(name))
      page.Set(name, value, TOrigin::Request);
    else
      page.Append(std::string(name) + "=" + value, TOrigin::Request);
  }
  return page;
}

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

TParamList BuildLogonList(const THttpRequest& request, const TParamList& lines,
                          const std::string& user, const std::string& password) {
  // The client sets all of these, its address and logon name included.
  TParamList out;
  out.Append("REMOTE_ADDR=" + request.ClientAddress, TOrigin::Server);
  out.Append("LOGON_USERNAME=" + user, TOrigin::Server);
  out.Append("LOGON_PASSWORD=" + password, TOrigin::Server);
  for (const auto& line : lines) {
    auto [name, value] = NameAndValue(lines, line);
    out.Append(std::string(name) + "=" + value, TOrigin::Request);
  }
  return out;
}

TParamPhpWorker PhpWorkerOf(const TSettings& settings) {
  TParamPhpWorker worker;
  worker.InnerPhp = settings.cbInnerPHP || settings.Edit1PhpFullName.empty();
  worker.PhpPath = settings.Edit1PhpFullName;
  return worker;
}

void RunDocument(const std::string& path, const std::string& relativePath,
                 const THttpRequest& request, const TRunContext& ctx, TParserResult& result) {
  const TSettings& settings = *ctx.Settings;
  std::string user = settings.Edit_DefaultUser, password = settings.Edit_DefaultPassword;
  if (settings.cbAuthentication) {
    user = Trim(request.UserName);
    password = Trim(request.Password);
  }
  // Values go on whole: a line break inside one is part of it, not a parameter boundary.
  const TParamList& lines = request.Params;
  TParamList env = BuildEnvList(request);
  TParamList logon = BuildLogonList(request, lines, user, password);
  TParamPhpWorker worker = PhpWorkerOf(settings);

  std::size_t dot = relativePath.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : UpperAscii(relativePath.substr(dot));
  if (ext == ".EXE") {
    std::vector<std::string> output;
    TRunOptions options;
    options.TimeLimit = std::chrono::seconds(settings.Limit_GatewaySeconds);
    options.Log = ctx.Log;
    options.CancelFd = ctx.CancelFd;
    options.OutputLimit = static_cast<std::size_t>(settings.Limit_OutputBytes);
    result.BadGateway = RunProgram(path, output, &env, options) == TRunEnd::OutputLimit;
    result.Text.clear();
    for (const auto& line : output) result.Text.append(line).append("\r\n");
    result.NotProcessed = false;
  } else if (ext == ".DLL") {
    result.Text = "<b>In this version DLL is not supported.</b>";
    result.NotProcessed = false;
  } else {
    const TRecordPageSettings recordPage{settings.RecordPage_Database, settings.RecordPage_User,
                                         settings.RecordPage_Password, CharsetOf(settings.Site_Charset)};
    try {
      ProcessPage(path, relativePath, PageParamsOf(lines), ctx.PhpRunner, &logon, env, worker,
                  ctx.DbLibs, ctx.TagLibs, result, recordPage, ctx.Stopping);
    } catch (const EOutputLimit&) {
      result = TParserResult{};  // the run was stopped and logged where it ran
      result.BadGateway = true;
    }
  }
}

}  // namespace tessera
