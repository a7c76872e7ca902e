// Gateway programs and PHP pages that speak HTTP through CGI/1.1: the meta-variables a request
// gives them, running a ".cgi" program, and taking its head and body apart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/HttpTypes.h"
#include "pages/PageTypes.h"
#include "parser/ParamList.h"
#include "server/CgiHead.h"
#include "server/ExecProg.h"

namespace tessera {

// The folder (inside the web folder) whose ".cgi" files run as CGI programs.
inline constexpr std::string_view CgiFolder = "/cgi-bin/";

// Called when a looked-up path is no file: the ".cgi" program in the gateway folder of
// `webFolder` that leads `path` ("/web/cgi-bin/a.cgi/x/y" gives "/web/cgi-bin/a.cgi"), or empty.
std::string CgiProgramOf(const std::string& path, const std::string& webFolder);

// True for a ".cgi" file (any letter case) directly in the gateway folder, by its path relative
// to the web folder.
bool IsCgiProgram(std::string_view relativePath);

// True when the request's target (as sent, not decoded) names a ".cgi" program in the gateway
// folder, perhaps with a path after it: its parameters are the program's, not a page's.
bool IsCgiTarget(std::string_view document);

// Where a program lives in the web space.
struct TCgiScript {
  std::string ScriptName;      // the program's URL path ("/cgi-bin/a.cgi")
  std::string ScriptFilename;  // its file
  std::string DocumentRoot;    // the web folder
};

// The server's side of the connection, for SERVER_PORT and HTTPS.
struct TCgiServer {
  std::string Port;
  bool Https = false;
};

// The CGI/1.1 meta-variables of the request: GATEWAY_INTERFACE, SERVER_*, REQUEST_METHOD,
// REQUEST_URI, QUERY_STRING, SCRIPT_NAME, SCRIPT_FILENAME, PATH_INFO (the decoded path after the
// program's name), PATH_TRANSLATED, DOCUMENT_ROOT, REMOTE_ADDR/PORT, AUTH_TYPE and REMOTE_USER
// for Basic credentials, CONTENT_TYPE/LENGTH for a body, HTTPS, PATH, and HTTP_* for every
// other header (repeated ones joined; Authorization and Proxy never passed on).
TParamList CgiMetaVariables(const THttpRequest& request, const TCgiScript& script,
                            const TCgiServer& server);

// The meta-variables as "NAME=value" entries in one block of text, for a caller that hands them
// on as they are: one allocation for all of them rather than one for each.
class TCgiMetaBlock {
 public:
  // Appends "name=value".
  void Add(std::string_view name, std::string_view value);
  std::size_t Count() const { return ends_.size(); }
  std::string_view operator[](std::size_t index) const;
  // The values of REQUEST_URI and HTTP_COOKIE (empty without cookies), kept where they are.
  std::string_view Uri() const { return ValueAt(uri_); }
  std::string_view Cookie() const { return ValueAt(cookie_); }
  // Views of the entries in order, valid until the next Add.
  std::vector<std::string_view> Views() const;
  TParamList List() const;

 private:
  friend void CgiMetaVariables(const THttpRequest&, const TCgiScript&, const TCgiServer&,
                               TCgiMetaBlock&);
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::string_view ValueAt(std::size_t entry) const;

  std::string text_;
  std::vector<std::size_t> ends_;  // where each entry ends in text_
  std::size_t uri_ = kNone, cookie_ = kNone;
};

// The same variables, in the same order, appended to `block`.
void CgiMetaVariables(const THttpRequest& request, const TCgiScript& script,
                      const TCgiServer& server, TCgiMetaBlock& block);

// Where a program's body goes while it runs: called once, as soon as its head is read, with
// that head; returns the stream that takes the body as the program writes it (the reply's head
// goes out then), or null to collect the body into the result.
using TCgiBodyStream = std::function<std::shared_ptr<THttpStream>(const TCgiHead& head)>;

// Runs a ".cgi" program with the request (meta-variables, the body on standard input, its own
// folder as the current one). Its head and body become the reply: through `stream` when it is
// given, from the head on; else into `result` (status, content type and headers, the body bytes
// as they are in Text). Output without a head, or a program that cannot start, gives 502
// (BadGateway), and so does output past the limit before the head is out. A streamed program
// that is stopped (time limit, output limit, the stop of the server) aborts its stream; one
// whose client takes no more is ended.
void RunCgiProgram(const THttpRequest& request, const TCgiScript& script,
                   const TCgiServer& server, const TRunOptions& options, TParserResult& result,
                   const TCgiBodyStream& stream = {});

// Copies a head into the result that carries it to the reply.
void PutCgiHead(TCgiHead head, TParserResult& result);

}  // namespace tessera
