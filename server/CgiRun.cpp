// CGI/1.1 meta-variables and the run of ".cgi" programs.
#include "server/CgiRun.h"

#include <sys/stat.h>

#include <algorithm>

#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "parser/ParserData.h"
#include "server/RunEnv.h"

namespace tessera {

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithCgi(std::string_view name) {
  return name.size() > 4 && LowerAscii(name.substr(name.size() - 4)) == ".cgi";
}

// "user-agent" -> "HTTP_USER_AGENT".
std::string MetaName(std::string_view header) {
  std::string name;
  name.reserve(5 + header.size());
  name = "HTTP_";
  for (char c : header) name += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return name;
}

// Headers that never reach a program: credentials, and the name that would become the
// program's proxy setting.
bool IsWithheld(const std::string& lower) {
  return lower == "authorization" || lower == "proxy-authorization" || lower == "proxy" ||
         lower == "content-type" || lower == "content-length";
}

}  // namespace

std::string CgiProgramOf(const std::string& path, const std::string& webFolder) {
  const std::string gateway = webFolder + std::string(CgiFolder);
  if (path.compare(0, gateway.size(), gateway) != 0) return {};
  const std::size_t slash = path.find('/', gateway.size());
  if (slash == std::string::npos) return {};
  std::string program = path.substr(0, slash);
  if (!EndsWithCgi(program) || !IsRegularFile(program)) return {};
  return program;
}

bool IsCgiProgram(const std::string& relativePath) {
  if (relativePath.compare(0, CgiFolder.size(), CgiFolder) != 0) return false;
  return relativePath.find('/', CgiFolder.size()) == std::string::npos && EndsWithCgi(relativePath);
}

bool IsCgiTarget(std::string_view document) {
  if (!document.starts_with(CgiFolder)) return false;
  const std::size_t slash = document.find('/', CgiFolder.size());
  return EndsWithCgi(document.substr(0, slash));
}

TParamList CgiMetaVariables(const THttpRequest& request, const TCgiScript& script,
                            const TCgiServer& server) {
  const std::string& body = request.Body;
  const std::string& query = request.Query;
  std::string document;
  if (!DecodeDocumentPath(request.Document, document)) document = request.Document;
  std::string pathInfo;
  if (document.size() > script.ScriptName.size() && document.starts_with(script.ScriptName) &&
      document[script.ScriptName.size()] == '/')
    pathInfo = document.substr(script.ScriptName.size());
  std::string serverName = request.Host, port = server.Port;
  if (const std::size_t colon = serverName.rfind(':');
      colon != std::string::npos && serverName.find(']', colon) == std::string::npos) {
    port = serverName.substr(colon + 1);
    serverName.resize(colon);
  }
  if (serverName.empty()) serverName = "localhost";

  TParamList env;
  // Each entry is written once into a string of its size: no temporaries per variable.
  auto add = [&](std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    env.Append(std::move(entry));
  };
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SERVER_SOFTWARE", ServerSoftware);
  add("SERVER_PROTOCOL", "HTTP/1.1");
  add("SERVER_NAME", serverName);
  add("SERVER_PORT", port);
  add("REQUEST_METHOD", request.Method);
  std::string uri;
  uri.reserve(request.Document.size() + 1 + query.size());
  uri.append(request.Document);
  if (!query.empty()) uri.append(1, '?').append(query);
  add("REQUEST_URI", uri);
  add("QUERY_STRING", query);
  add("SCRIPT_NAME", script.ScriptName);
  add("SCRIPT_FILENAME", script.ScriptFilename);
  add("PATH_INFO", pathInfo);
  if (!pathInfo.empty()) add("PATH_TRANSLATED", script.DocumentRoot + pathInfo);
  add("DOCUMENT_ROOT", script.DocumentRoot);
  add("REMOTE_ADDR", request.ClientAddress);
  add("REMOTE_HOST", request.ClientAddress);
  add("REMOTE_PORT", std::to_string(request.ClientPort));
  if (!request.UserName.empty()) {
    add("AUTH_TYPE", "Basic");
    add("REMOTE_USER", request.UserName);
  }
  if (!body.empty() || !request.Header("Content-Length").empty()) {
    add("CONTENT_LENGTH", std::to_string(body.size()));
    add("CONTENT_TYPE", request.Header("Content-Type"));
  }
  if (server.Https) add("HTTPS", "on");
  add("PATH", "/usr/local/bin:/usr/bin:/bin");
  // Repeated headers become one variable: cookies joined as a Cookie header joins them, the
  // rest as a list.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.Headers) {
    const std::string lower = LowerAscii(name);
    if (IsWithheld(lower)) continue;
    const std::string meta = MetaName(name);
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == meta; });
    if (same == headers.end())
      headers.emplace_back(meta, value);
    else
      same->second += (lower == "cookie" ? "; " : ", ") + value;
  }
  for (const auto& [name, value] : headers) add(name, value);
  return env;
}

void PutCgiHead(TCgiHead head, TParserResult& result) {
  result.Status = head.Status;
  result.ContentType = std::move(head.ContentType);
  result.Headers = std::move(head.Headers);
}

void RunCgiProgram(const THttpRequest& request, const TCgiScript& script,
                   const TCgiServer& server, const TRunOptions& options, TParserResult& result,
                   const TCgiBodyStream& stream) {
  const TParamList env = CgiMetaVariables(request, script, server);
  // The output is collected until its head is read; with a stream the body then goes on as
  // it comes.
  std::string output;
  TCgiHead head;
  std::size_t bodyStart = 0;
  TCgiHeadRead read = TCgiHeadRead::Incomplete;
  std::shared_ptr<THttpStream> body;
  TProgramIo io;
  io.Input = request.Body;
  io.Output = [&](std::string_view chunk) {
    if (body) return body->Push(chunk);
    output.append(chunk);
    if (!stream || read != TCgiHeadRead::Incomplete) return true;
    read = ReadCgiHead(output, head, bodyStart);
    if (read != TCgiHeadRead::Complete) return true;
    body = stream(head);
    if (!body) return true;
    const bool going = body->Push(std::string_view(output).substr(bodyStart));
    output = std::string();
    return going;
  };
  const std::size_t slash = script.ScriptFilename.rfind('/');
  io.Folder = slash == std::string::npos ? std::string() : script.ScriptFilename.substr(0, slash);
  const TRunEnd end = RunProgramIo({script.ScriptFilename}, &env, io, options);
  result = TParserResult{};
  if (body) {
    // The head is out: a program stopped half way leaves an incomplete reply, never another.
    if (end == TRunEnd::Ended) body->End();
    else body->Abort();
    return;
  }
  if (end == TRunEnd::OutputLimit) {
    result.BadGateway = true;
    return;
  }
  if (end == TRunEnd::NotStarted || ReadCgiHead(output, head, bodyStart) != TCgiHeadRead::Complete) {
    if (options.Log)
      options.Log("Gateway program " + script.ScriptFilename +
                  (end == TRunEnd::NotStarted ? " could not be started" : " sent no CGI header lines"));
    result.BadGateway = true;
    return;
  }
  PutCgiHead(std::move(head), result);
  output.erase(0, bodyStart);
  result.Text = std::move(output);
}

}  // namespace tessera
