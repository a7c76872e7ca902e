// The steps of answering one request.
#include "server/Dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "http/RequestParse.h"
#include "server/RunEnv.h"

namespace tessera {

void SendAuthFailed(THttpReply& reply) {
  reply.ContentText =
      "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r</body></html>";
  reply.AuthRealm = AuthRealm;
}

void SendAccessDenied(THttpReply& reply) {
  reply.ContentText =
      "<html><head><title>Error</title></head><body><h1>Access denied</h1>\rYou do not have "
      "sufficient priviligies to access this document.</body></html>";
  reply.Status = 403;
}

std::string FindIndexFile(const std::string& path, const std::vector<std::string>& indexFiles) {
  if (FileExists(path) || !DirectoryExists(path)) return path;
  for (const auto& name : indexFiles) {
    if (name.empty()) continue;
    std::string candidate = NormalizePath(path + "/" + name);
    if (FileExists(candidate)) return candidate;
  }
  return path;
}

bool InsideFolder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string CommandPage(const std::string& infoFolder, const std::string& name) {
  std::string text = "Command not found !";
  bool safe = name.find_first_of("/\\:") == std::string::npos && name != "..";
  std::ifstream in;
  if (safe) in.open(infoFolder + "/" + name + ".info", std::ios::binary);
  if (in.is_open()) {
    std::ostringstream all;
    all << in.rdbuf();
    std::string content = all.str();
    text.clear();
    std::size_t pos = 0;
    while (pos < content.size()) {
      std::size_t brk = content.find_first_of("\r\n", pos);
      if (brk == std::string::npos) brk = content.size();
      text.append(content, pos, brk - pos).append("\r\n");
      pos = brk + 1;
      if (brk < content.size() && content[brk] == '\r' && pos < content.size() &&
          content[pos] == '\n')
        ++pos;
    }
  }
  return "<html><head><title>Info about WebServer</title></head><body>" + text + "</body></html>";
}

void SendErrorPage(int status, THttpReply& reply) {
  reply.Status = status;
  reply.ContentText = "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
                      "</h1></body></html>";
}

void ServeNoSessionPage(const THttpRequest& request, THttpReply& reply) {
  reply.ContentType = "text/HTML";
  std::string body = "<html><head><title>Virtual folder</title></head><body>";
  if (SameTextCp1251(request.Params.Value("action"), "close"))
    body += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
  else
    body += "<p color=#FF000>No session</p>";
  reply.ContentText = body + "</body></html>";
}

namespace {

// A file that neither the page processor nor the gateway runner takes.
bool IsSentAsItIs(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : UpperAscii(path.substr(dot));
  return GetPageKind(path) == PageKindNone && ext != ".EXE" && ext != ".DLL";
}

struct TRequestDoc {
  bool UseErrorsFolder = false;
  std::string Document;
};

// The authentication step; false when the handler ends here.
bool PassAuthentication(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply) {
  const TSessionSteps& steps = ctx.Sessions;
  if (!steps.CheckIdleTime || !steps.Authenticate || !steps.CheckIdleTime(request)) {
    SendAuthFailed(reply);
    return false;
  }
  bool stop = false;
  if (steps.Authenticate(request, reply, stop)) return true;
  if (!stop) SendAuthFailed(reply);
  return false;
}

}  // namespace

TRunContext RunContextOf(const TDispatchContext& ctx, std::shared_ptr<const TSettings> settings) {
  TEventLog& log = ctx.Log;
  return {std::move(settings), ctx.DbLibs, ctx.TagLibs, ctx.PhpRunner,
          [&log](const std::string& line) { log.AddLogLine(line); }, ctx.CancelFd, ctx.Stopping};
}

void HTTPServerCommandGet(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                          THttpExchange& exchange) {
  TEventLog& log = ctx.Log;
  auto settings = ctx.Settings.Current();
  log.AddRequestLineF("Command %s %s received from %s:%d to %s", request.Method.c_str(),
                  request.Document.c_str(), request.ClientAddress.c_str(), request.ClientPort,
                  request.Host.c_str());
  // Every parameter costs work in every step after this one: past the limit nothing runs.
  if (request.Params.Count() > static_cast<std::size_t>(settings->Limit_Params)) {
    reply.Status = 413;
    reply.ContentText = "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(413) +
                        "</h1></body></html>";
    log.AddLogLineF("Request from %s:%d refused: %zu parameters, more than Limit_Params (%d)",
                    request.ClientAddress.c_str(), request.ClientPort, request.Params.Count(),
                    settings->Limit_Params);
    return;
  }
  TRequestDoc doc{false, request.Document};
  for (int pass = 1; pass <= 2; ++pass) {
    if (settings->cbAuthentication && !PassAuthentication(ctx, request, reply)) return;
    if (settings->cbManageSessions && ctx.Sessions.CountSessionView)
      ctx.Sessions.CountSessionView(request, reply);

    std::string lower = LowerAscii(doc.Document);
    if (lower.starts_with("/ws_command=")) {
      reply.Status = 200;
      reply.ContentText = CommandPage(ctx.Folders.InfoFolder, doc.Document.substr(12));
      break;
    }
    if (lower.starts_with("/session")) {
      if (ctx.Sessions.ServeSessionPage) ctx.Sessions.ServeSessionPage(request, reply);
      else ServeNoSessionPage(request, reply);
      break;
    }

    const std::string& folder = doc.UseErrorsFolder ? ctx.Folders.ErrorsFolder : ctx.Folders.WebFolder;
    // Clients send names percent-encoded; they are decoded here, once, so that the guard
    // below judges the path that is looked up.
    std::string document;
    if (!DecodeDocumentPath(doc.Document, document)) {
      SendErrorPage(400, reply);
      break;
    }
    std::string path = FindIndexFile(NormalizePath(folder + "/" + document), settings->MemoIndexFile);
    // Every climb out of the folder is refused, whether or not something exists there, so
    // that answers tell nothing about files outside.
    if (path != folder && !InsideFolder(path, folder)) {
      SendAccessDenied(reply);
      break;
    }
    if (FileExists(path)) {
      if (doc.UseErrorsFolder) reply.Status = 404;
      // HEAD runs nothing: the file's own head answers it, with validators only for a file
      // that is sent as it is (pages and programs are never revalidated).
      if (SameTextCp1251(request.Method, "HEAD")) {
        if (IsSentAsItIs(path)) {
          exchange.ServeFile(path, reply);
          break;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
          std::string why = std::strerror(errno);
          if (fd >= 0) ::close(fd);
          throw std::runtime_error("Cannot open file " + path + ". " + why);
        }
        ::close(fd);
        reply.ContentType = ctx.Mime.GetMimeType(path);
        reply.ContentLength = static_cast<std::uint64_t>(st.st_size);
        break;
      }
      std::string relative = path.substr(folder.size());
      TParserResult result;
      RunDocument(path, relative, request, RunContextOf(ctx, settings), result);
      if (!result.NotProcessed && ctx.Stopping && ctx.Stopping->load()) {
        // The run was cut short by the stop: what it produced is no whole page. A file to be
        // sent as it is still goes out.
        log.AddLogLineF("Document %s was not run to its end: the server is stopping", path.c_str());
        SendErrorPage(503, reply);
        break;
      }
      if (!result.StoppedBy.empty())
        log.AddLogLineF("Page %s was not expanded whole: the request's %s limit was reached",
                        path.c_str(), result.StoppedBy.c_str());
      struct stat st {};
      long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
      long long sent = 0;
      if (result.BadGateway) {
        SendErrorPage(502, reply);
      } else if (!result.NotProcessed) {
        reply.ContentText = std::move(result.Text);
        sent = static_cast<long long>(reply.ContentText.size());
      } else {
        try {
          sent = static_cast<long long>(exchange.ServeFile(path, reply));
        } catch (const std::exception&) {
          // A file that cannot be opened is the server's failure (a 500, not an empty 200);
          // a client that went away once the reply was on its way is not.
          if (!reply.Sent) throw;
          sent = 0;
        }
      }
      log.AddRequestLineF("Serving file %s (%lld bytes / %lld bytes sent) to %s:%d", path.c_str(), size,
                      sent, request.ClientAddress.c_str(), request.ClientPort);
      break;
    }
    if (pass == 1) {
      doc = {true, "/404.html"};
      continue;
    }
    SendErrorPage(404, reply);
  }
  log.AddRequestLine(request.ClientAddress);
}

}  // namespace tessera
