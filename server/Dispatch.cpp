// The steps of answering one request.
#include "server/Dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "posix/Fd.h"
#include "posix/LineSplitter.h"
#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "server/CgiRun.h"
#include "server/CrossSite.h"
#include "server/RunEnv.h"
#include "server/SiteCharset.h"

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
    TLineReader reader(content);
    for (std::string_view line; reader.Next(line);) text.append(line).append("\r\n");
  }
  return "<html><head><title>Info about WebServer</title></head><body>" + text + "</body></html>";
}

void SendErrorPage(int status, THttpReply& reply) {
  reply.Status = status;
  reply.ContentText = "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
                      "</h1></body></html>";
}

void ServeNoSessionPage(const THttpRequest& request, THttpReply& reply) {
  reply.ContentType = "text/html";
  std::string body = "<html><head><title>Virtual folder</title></head><body>";
  if (SameTextCp1251(request.Params.Value("action"), "close"))
    body += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
  else
    body += "<p color=#FF000>No session</p>";
  reply.ContentText = body + "</body></html>";
}

namespace {

// One request on its way through the steps: the server context, the request and its reply,
// and the request's copy of the settings, taken once at its start.
struct TDispatch {
  const TDispatchContext& Server;
  THttpRequest& Request;
  THttpReply& Reply;
  THttpExchange& Exchange;
  std::shared_ptr<const TSettings> Settings;
};

// What a step leaves to the handler: the next step, nothing more (the reply is set), or a
// document that names no file.
enum class TStep { Next, Done, NotFound };

void LogReceived(const TDispatch& d) {
  const THttpRequest& request = d.Request;
  d.Server.Log.AddRequestLineF("Command %s %s received from %s:%d to %s", request.Method.c_str(),
                           request.Document.c_str(), request.ClientAddress.c_str(),
                           request.ClientPort, request.Host.c_str());
}

// Every parameter costs work in every step after this one: past the limit nothing runs.
TStep RefuseExcessParams(const TDispatch& d) {
  const std::size_t count = d.Request.Params.Count();
  // A CGI program's body (a binary upload) is no parameters of any page.
  if (count <= static_cast<std::size_t>(d.Settings->Limit_Params) || IsCgiTarget(d.Request.Document))
    return TStep::Next;
  SendErrorPage(413, d.Reply);
  d.Server.Log.AddLogLineF("Request from %s:%d refused: %zu parameters, more than Limit_Params (%d)",
                           d.Request.ClientAddress.c_str(), d.Request.ClientPort, count,
                           d.Settings->Limit_Params);
  return TStep::Done;
}

// The authentication step; false when the request is refused (the reply is set).
bool PassAuthentication(const TDispatch& d) {
  const TSessionSteps& steps = d.Server.Sessions;
  // Both steps at once when they pass from memory; else one by one.
  if (steps.PassedInMemory && steps.PassedInMemory(d.Request)) return true;
  if (!steps.CheckIdleTime || !steps.Authenticate || !steps.CheckIdleTime(d.Request)) {
    SendAuthFailed(d.Reply);
    return false;
  }
  bool stop = false;
  if (steps.Authenticate(d.Request, d.Reply, stop)) return true;
  if (!stop) SendAuthFailed(d.Reply);
  return false;
}

// Authentication, then the session's page count; both run again for the errors page.
TStep PassSessionSteps(const TDispatch& d) {
  if (d.Settings->cbAuthentication && !PassAuthentication(d)) return TStep::Done;
  if (d.Settings->cbManageSessions && d.Server.Sessions.CountSessionView)
    d.Server.Sessions.CountSessionView(d.Request, d.Reply);
  return TStep::Next;
}

TStep ServeCommandFile(const TDispatch& d) {
  d.Reply.Status = 200;
  d.Reply.ContentText = CommandPage(d.Server.Folders.InfoFolder, d.Request.Document.substr(12));
  return TStep::Done;
}

TStep ServeSessionDocument(const TDispatch& d) {
  if (d.Server.Sessions.ServeSessionPage) d.Server.Sessions.ServeSessionPage(d.Request, d.Reply);
  else ServeNoSessionPage(d.Request, d.Reply);
  return TStep::Done;
}

// A program's own head goes into the reply after the server's.
void PutProgramHead(int status, std::string contentType,
                    std::vector<std::pair<std::string, std::string>> headers, THttpReply& reply) {
  if (status != 0) reply.Status = status;
  if (!contentType.empty()) {
    reply.ContentType = std::move(contentType);
    reply.OwnContentType = true;
  }
  for (auto& header : headers) reply.Headers.push_back(std::move(header));
}

// Passes a streamed body on and counts what the connection took, for the serving line.
class TCountedStream final : public THttpStream {
 public:
  TCountedStream(std::shared_ptr<THttpStream> inner, long long& count) : inner_(std::move(inner)), count_(count) {}
  bool Push(std::string_view piece) override {
    if (!inner_->Push(piece)) return false;
    count_ += static_cast<long long>(piece.size());
    return true;
  }
  void End() override { inner_->End(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::shared_ptr<THttpStream> inner_;
  long long& count_;
};

// A tag page or record entry page that would change data for a request another site made the
// browser send: refused with 403. PHP pages and gateway programs decide for themselves, unless
// Http_CrossSitePrograms says otherwise.
bool RefuseCrossSite(const TDispatch& d, TRouteKind kind) {
  // Most requests read: the route is not even looked at.
  if (!ChangesData(d.Request, true)) return false;
  const bool record = kind == TRouteKind::DescriptionFile;
  const bool checked = kind == TRouteKind::Page || record || d.Settings->Http_CrossSitePrograms;
  if (!checked || !ChangesData(d.Request, record)) return false;
  const std::string why = CrossSiteRefusal(d.Request, ParseTrustedOrigins(d.Settings->Http_TrustedOrigins));
  if (why.empty()) return false;
  SendAccessDenied(d.Reply);
  d.Server.Log.AddLogLineF("Cross-site request refused: %s %s from %s:%d (%s)", d.Request.Method.c_str(),
                           d.Request.Document.c_str(), d.Request.ClientAddress.c_str(), d.Request.ClientPort,
                           why.c_str());
  return true;
}

// The request's method for a while: the one it came with is back once this ends.
class TMethodFor {
 public:
  TMethodFor(THttpRequest& request, const char* method) : request_(request), was_(std::move(request.Method)) {
    request_.Method = method;
  }
  ~TMethodFor() { request_.Method = std::move(was_); }
  TMethodFor(const TMethodFor&) = delete;
  TMethodFor& operator=(const TMethodFor&) = delete;

 private:
  THttpRequest& request_;
  std::string was_;
};

// Every method the route takes: the document runs by its kind, and its page, or the file
// itself, is the reply. A HEAD runs as a GET would; the HTTP layer sends no body for it.
void RunAndSend(const TDispatch& d, const TRequestRoute& route, const std::string& folder) {
  TEventLog& log = d.Server.Log;
  const std::string& path = route.Path;
  TParserResult result;
  // A CGI program's body goes out as it writes it, once its head is read.
  bool streamed = false;
  long long sent = 0;
  const TCgiBodyStream stream = [&](const TCgiHead& head) -> std::shared_ptr<THttpStream> {
    PutProgramHead(head.Status, head.ContentType, head.Headers, d.Reply);
    d.Reply.ContentLength = head.ContentLength;
    // The head goes out now: what the server adds to it after the handler must be there before.
    AddSiteCharset(d.Reply, CharsetOf(d.Settings->Site_Charset), d.Settings->Static_Charset);
    streamed = true;
    return std::make_shared<TCountedStream>(d.Exchange.StartStream(d.Reply), sent);
  };
  // A file sent as it is needs no run environment: the page processor would only say so.
  if (route.Kind == TRouteKind::PlainFile) {
    result.NotProcessed = true;
  } else if (RefuseCrossSite(d, route.Kind)) {
    return;
  } else {
    // A HEAD runs the document as a GET (an interpreter or a program told HEAD would leave its
    // body out, and its head would then differ); the HTTP layer sends no body.
    std::optional<TMethodFor> asGet;
    if (d.Request.Method == "HEAD") asGet.emplace(d.Request, "GET");
    RunDocument(path, path.substr(folder.size()), d.Request, d.Server, *d.Settings, result, stream);
  }
  if (!result.NotProcessed && d.Server.Stopping && d.Server.Stopping->load()) {
    // The run was cut short by the stop: what it produced is no whole page. A file to be sent
    // as it is still goes out.
    log.AddLogLineF("Document %s was not run to its end: the server is stopping", path.c_str());
    if (!streamed) SendErrorPage(503, d.Reply);  // a streamed reply has its head out already
    return;
  }
  if (!result.StoppedBy.empty())
    log.AddLogLineF("Page %s was not expanded whole: the request's %s limit was reached",
                    path.c_str(), result.StoppedBy.c_str());
  // The size is for the log line alone.
  struct stat st {};
  long long size =
      log.Enabled() && ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (streamed) {
    // The reply is out already.
  } else if (result.BadGateway) {
    SendErrorPage(502, d.Reply);
  } else if (!result.NotProcessed) {
    PutProgramHead(result.Status, std::move(result.ContentType), std::move(result.Headers), d.Reply);
    d.Reply.ContentText = std::move(result.Text);
    sent = static_cast<long long>(d.Reply.ContentText.size());
  } else {
    try {
      sent = static_cast<long long>(d.Exchange.ServeFile(path, d.Reply));
    } catch (const std::exception&) {
      // A file that cannot be opened is the server's failure (a 500, not an empty 200); a
      // client that went away once the reply was on its way is not.
      if (!d.Reply.Sent) throw;
      sent = 0;
    }
  }
  log.AddRequestLineF("Serving file %s (%lld bytes / %lld bytes sent) to %s:%d", path.c_str(), size,
                  sent, d.Request.ClientAddress.c_str(), d.Request.ClientPort);
}

// The method against what the route takes: Done when it is answered here (204, 405).
TStep AnswerMethodOf(const TDispatch& d, TRouteKind kind) {
  switch (AnswerMethod(d.Request.Method, kind)) {
    case TMethodAnswer::Run: return TStep::Next;
    case TMethodAnswer::Options:
      d.Reply.Status = 204;
      break;
    case TMethodAnswer::NotAllowed:
      SendErrorPage(405, d.Reply);
      break;
    case TMethodAnswer::NotImplemented:
      SendErrorPage(501, d.Reply);
      return TStep::Done;
  }
  d.Reply.Headers.emplace_back("Allow", std::string(AllowOf(kind)));
  return TStep::Done;
}

// The route of the request's document: Done once the reply is set, NotFound when it names
// nothing.
TStep AnswerRoute(const TDispatch& d, const TRequestRoute& route) {
  switch (route.Kind) {
    case TRouteKind::BadPath:
      SendErrorPage(400, d.Reply);
      return TStep::Done;
    case TRouteKind::OutsideFolder:
      SendAccessDenied(d.Reply);
      return TStep::Done;
    default: break;
  }
  if (AnswerMethodOf(d, route.Kind) == TStep::Done) return TStep::Done;
  const std::string& folder = route.ErrorsFolder ? d.Server.Folders.ErrorsFolder : d.Server.Folders.WebFolder;
  switch (route.Kind) {
    case TRouteKind::CommandFile: return ServeCommandFile(d);
    case TRouteKind::SessionPage: return ServeSessionDocument(d);
    case TRouteKind::FolderRedirect:
      SendErrorPage(301, d.Reply);
      d.Reply.Headers.emplace_back("Location", FolderLocation(d.Request));
      return TStep::Done;
    case TRouteKind::Missing: return TStep::NotFound;
    default: break;
  }
  if (route.ErrorsFolder) d.Reply.Status = 404;
  RunAndSend(d, route, folder);
  return TStep::Done;
}

}  // namespace

void HTTPServerCommandGet(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                          THttpExchange& exchange) {
  const TDispatch d{ctx, request, reply, exchange, ctx.Settings.Current()};
  LogReceived(d);
  // A method no document could take is refused before anything runs.
  if (AnswerMethod(request.Method, TRouteKind::Undecided) == TMethodAnswer::NotImplemented) {
    SendErrorPage(501, reply);
  } else if (RefuseExcessParams(d) == TStep::Done || PassSessionSteps(d) == TStep::Done) {
    return;
  } else if (request.Route.ErrorsFolder ||
             AnswerRoute(d, DecideRoute(request, ctx.Folders, d.Settings->MemoIndexFile)) == TStep::NotFound) {
    // A missing document is answered by the errors folder's page, after the session steps once
    // more (a session counts both views).
    if (PassSessionSteps(d) == TStep::Done) return;
    if (AnswerRoute(d, DecideErrorsRoute(request, ctx.Folders, d.Settings->MemoIndexFile)) == TStep::NotFound)
      SendErrorPage(404, reply);
  }
  ctx.Log.AddRequestLine(request.ClientAddress);
}

bool RunsInPhpEngine(const THttpRequest& request, const TSettings& settings) {
  if (!UsesInnerPhp(settings)) return false;
  if (request.Route.Kind != TRouteKind::Undecided) return request.Route.Kind == TRouteKind::PhpPage;
  const std::string_view document = request.Document;
  return !SameAscii(document.substr(0, 12), "/ws_command=") && !SameAscii(document.substr(0, 8), "/session") &&
         !IsCgiTarget(document) && GetPageKind(document) == PageKindPhp;
}

}  // namespace tessera
