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
#include "posix/Fd.h"
#include "posix/LineSplitter.h"
#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "server/CgiRun.h"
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

std::string FindIndexFile(const std::string& path, const std::vector<std::string>& indexFiles,
                          bool* isFile) {
  if (isFile) *isFile = true;
  if (FileExists(path)) return path;
  if (isFile) *isFile = false;
  if (!DirectoryExists(path)) return path;
  for (const auto& name : indexFiles) {
    if (name.empty()) continue;
    std::string candidate = NormalizePath(path + "/" + name);
    if (FileExists(candidate)) {
      if (isFile) *isFile = true;
      return candidate;
    }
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
  reply.ContentType = "text/HTML";
  std::string body = "<html><head><title>Virtual folder</title></head><body>";
  if (SameTextCp1251(request.Params.Value("action"), "close"))
    body += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
  else
    body += "<p color=#FF000>No session</p>";
  reply.ContentText = body + "</body></html>";
}

bool IsSentAsItIs(const std::string& path, const std::string& folder) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(path).substr(dot);
  if (GetPageKind(path) != PageKindNone || SameAscii(ext, ".exe") || SameAscii(ext, ".dll")) return false;
  // A CGI program is run, never shown.
  return !(InsideFolder(path, folder) && IsCgiProgram(std::string_view(path).substr(folder.size())));
}

TDocumentPath MapDocument(const std::string& folder, const std::string& document,
                          const std::vector<std::string>& indexFiles) {
  TDocumentPath mapped;
  // Clients send names percent-encoded; they are decoded here, once, so that the guard
  // below judges the path that is looked up.
  std::string decoded;
  if (!DecodeDocumentPath(document, decoded)) {
    mapped.Refusal = 400;
    return mapped;
  }
  // (A second "/" would send the path the long way through the normalising.)
  mapped.Path = FindIndexFile(NormalizePath(decoded.starts_with('/') ? folder + decoded : folder + "/" + decoded),
                              indexFiles, &mapped.IsFile);
  // Every climb out of the folder is refused, whether or not something exists there, so
  // that answers tell nothing about files outside.
  if (mapped.Path != folder && !InsideFolder(mapped.Path, folder)) mapped.Refusal = 403;
  return mapped;
}

namespace {

// The documents the server answers itself, whatever the web folder holds (any case).
enum class TSpecialDocument { None, Command, Session };

TSpecialDocument SpecialDocumentOf(std::string_view document) {
  auto startsWith = [document](std::string_view prefix) {
    return SameTextCp1251(document.substr(0, prefix.size()), prefix);
  };
  if (startsWith("/ws_command=")) return TSpecialDocument::Command;
  if (startsWith("/session")) return TSpecialDocument::Session;
  return TSpecialDocument::None;
}

struct TRequestDoc {
  bool UseErrorsFolder = false;
  std::string Document;
  const TDocumentPath* Mapped = nullptr;  // the document already looked up by the caller
};

// One request on its way through the steps: the server context, the request and its reply,
// and the request's copy of the settings, taken once at its start.
struct TDispatch {
  const TDispatchContext& Server;
  THttpRequest& Request;
  THttpReply& Reply;
  THttpExchange& Exchange;
  std::shared_ptr<const TSettings> Settings;
  bool Authenticated = false;  // the authentication step passed before the dispatcher ran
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
  if (d.Settings->cbAuthentication && !d.Authenticated && !PassAuthentication(d)) return TStep::Done;
  if (d.Settings->cbManageSessions && d.Server.Sessions.CountSessionView)
    d.Server.Sessions.CountSessionView(d.Request, d.Reply);
  return TStep::Next;
}

TStep ServeCommandFile(const TDispatch& d, const TRequestDoc& doc) {
  d.Reply.Status = 200;
  d.Reply.ContentText = CommandPage(d.Server.Folders.InfoFolder, doc.Document.substr(12));
  return TStep::Done;
}

TStep ServeSessionDocument(const TDispatch& d) {
  if (d.Server.Sessions.ServeSessionPage) d.Server.Sessions.ServeSessionPage(d.Request, d.Reply);
  else ServeNoSessionPage(d.Request, d.Reply);
  return TStep::Done;
}

// The file a document names inside `folder`: decoded, normalised, its index file for a folder.
// Done with 400 for a name no file can have and 403 for a path outside the folder; NotFound
// when nothing is there.
TStep MapOntoFolder(const TDispatch& d, const TRequestDoc& doc, const std::string& folder,
                    std::string& path) {
  TDocumentPath own;
  if (!doc.Mapped) own = MapDocument(folder, doc.Document, d.Settings->MemoIndexFile);
  const TDocumentPath& mapped = doc.Mapped ? *doc.Mapped : own;
  if (mapped.Refusal == 400) {
    SendErrorPage(400, d.Reply);
    return TStep::Done;
  }
  if (mapped.Refusal != 0) {
    SendAccessDenied(d.Reply);
    return TStep::Done;
  }
  path = doc.Mapped ? mapped.Path : std::move(own.Path);
  if (mapped.IsFile) return TStep::Next;
  // A CGI program takes the path after its name as its own.
  if (!doc.UseErrorsFolder) {
    if (std::string program = CgiProgramOf(path, folder); !program.empty() && InsideFolder(program, folder)) {
      path = std::move(program);
      return TStep::Next;
    }
  }
  return TStep::NotFound;
}

// HEAD runs nothing: the file's own head answers it, with validators only for a file that is
// sent as it is (pages and programs are never revalidated).
void AnswerHead(const TDispatch& d, const std::string& path, const std::string& folder, bool plain) {
  if (plain || IsSentAsItIs(path, folder)) {
    d.Exchange.ServeFile(path, d.Reply);
    return;
  }
  const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
    throw std::runtime_error("Cannot open file " + path + ". " + std::strerror(errno));
  d.Reply.ContentType = d.Server.Mime.GetMimeType(path);
  d.Reply.ContentLength = static_cast<std::uint64_t>(st.st_size);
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

// GET and POST: the document runs by its kind, and its page, or the file itself, is the reply.
void RunAndSend(const TDispatch& d, const std::string& path, const std::string& folder, bool plain) {
  TEventLog& log = d.Server.Log;
  TParserResult result;
  // A CGI program's body goes out as it writes it, once its head is read.
  bool streamed = false;
  long long sent = 0;
  const TCgiBodyStream stream = [&](const TCgiHead& head) -> std::shared_ptr<THttpStream> {
    PutProgramHead(head.Status, head.ContentType, head.Headers, d.Reply);
    d.Reply.ContentLength = head.ContentLength;
    // The head goes out now: what the server adds to it after the handler must be there before.
    AddSiteCharset(d.Reply, CharsetOf(d.Settings->Site_Charset));
    streamed = true;
    return std::make_shared<TCountedStream>(d.Exchange.StartStream(d.Reply), sent);
  };
  // A file sent as it is needs no run environment: the page processor would only say so.
  if (plain || IsSentAsItIs(path, folder)) result.NotProcessed = true;
  else RunDocument(path, path.substr(folder.size()), d.Request, d.Server, *d.Settings, result, stream);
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

// The special documents first, then the file the document names: Done once the reply is set,
// NotFound when there is no such file.
TStep AnswerDocument(const TDispatch& d, const TRequestDoc& doc) {
  switch (SpecialDocumentOf(doc.Document)) {
    case TSpecialDocument::Command: return ServeCommandFile(d, doc);
    case TSpecialDocument::Session: return ServeSessionDocument(d);
    case TSpecialDocument::None: break;
  }
  const std::string& folder =
      doc.UseErrorsFolder ? d.Server.Folders.ErrorsFolder : d.Server.Folders.WebFolder;
  std::string path;
  if (TStep step = MapOntoFolder(d, doc, folder, path); step != TStep::Next) return step;
  if (doc.UseErrorsFolder) d.Reply.Status = 404;
  // (The caller may have told a file sent as it is already: the test is not repeated.)
  const bool plain = doc.Mapped && doc.Mapped->SentAsItIs;
  if (SameTextCp1251(d.Request.Method, "HEAD")) AnswerHead(d, path, folder, plain);
  else RunAndSend(d, path, folder, plain);
  return TStep::Done;
}

}  // namespace

void HTTPServerCommandGet(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                          THttpExchange& exchange, const TDocumentPath* mapped, bool authenticated) {
  const TDispatch d{ctx, request, reply, exchange, ctx.Settings.Current(), authenticated};
  LogReceived(d);
  if (RefuseExcessParams(d) == TStep::Done) return;
  if (PassSessionSteps(d) == TStep::Done) return;
  if (AnswerDocument(d, {false, request.Document, mapped}) == TStep::NotFound) {
    // A missing document is answered by the errors folder's page, after the session steps once
    // more (a session counts both views).
    if (PassSessionSteps(d) == TStep::Done) return;
    if (AnswerDocument(d, {true, MissingDocument}) == TStep::NotFound) SendErrorPage(404, reply);
  }
  ctx.Log.AddRequestLine(request.ClientAddress);
}

bool RunsInPhpEngine(const THttpRequest& request, const TSettings& settings) {
  if (!UsesInnerPhp(settings) || SameTextCp1251(request.Method, "HEAD")) return false;
  const std::string_view document = request.Document;
  return SpecialDocumentOf(document) == TSpecialDocument::None && !IsCgiTarget(document) &&
         GetPageKind(document) == PageKindPhp;
}

}  // namespace tessera
