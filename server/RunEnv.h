// The run environment of a document: turns a request into the parameter text, environment list
// and logon list that pages and gateway programs receive, and runs the document by its kind.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "pages/PageTypes.h"
#include "parser/ParamList.h"
#include "http/HttpTypes.h"
#include "server/CgiHead.h"
#include "server/Settings.h"

namespace tessera {

// What the server itself reports to gateway programs.
inline constexpr const char* ServerSoftware = "Web server Tessera  2.0.0.5 Beta";

// "name=value;" for each parameter line, the value being that of the first line of the same
// name, quoted with EncodeQuotes; a line without "=" gives "=;". A value keeps its line breaks.
std::string BuildParamText(const TParamList& lines);

// The page parameters that ParseParamList(BuildParamText(lines)) gives, built without the text:
// every value whole, byte for byte (line breaks and blanks at its ends included); all entries
// request-supplied.
TParamList PageParamsOf(const TParamList& lines);

// The nine lines every page and gateway program gets, "REMOTE_ADDR" first and sixth.
TParamList BuildEnvList(const THttpRequest& request);

// REMOTE_ADDR, LOGON_USERNAME, LOGON_PASSWORD (the server's entries), then every parameter line
// as name=quoted value (the request's).
TParamList BuildLogonList(const THttpRequest& request, const TParamList& lines,
                          const std::string& user, const std::string& password);

// The PHP settings: the embedded engine unless it is off and an interpreter is set.
TParamPhpWorker PhpWorkerOf(const TSettings& settings);

// Makes the runner for a request whose document is a PHP page: its first run of `path` (the page
// itself, not an INCLUDE of it) speaks HTTP, with the request in and the script's head out into
// `head`; every other run goes as the plain runner runs it.
using TPhpDocumentRunner = std::function<TPhpRunner(const THttpRequest& request, const std::string& path,
                                                    const std::string& relativePath, TCgiHead& head)>;

// Everything RunDocument needs besides the request: a consistent copy of the settings, the
// library lists (may be null), the PHP page runner (may be empty), the log and the stop signal.
struct TRunContext {
  std::shared_ptr<const TSettings> Settings;
  const TDbLibList* DbLibs = nullptr;
  const TTagLibList* TagLibs = nullptr;
  TPhpRunner PhpRunner;
  std::function<void(const std::string&)> Log;
  int CancelFd = -1;  // readable once the server stops: gateway programs are ended
  const std::atomic<bool>* Stopping = nullptr;  // raised once the server stops: pages end
  TPhpDocumentRunner PhpDocumentRunner;  // may be empty: PHP pages then run as the plain runner runs them
};

// Runs one document found inside its folder. "*.exe" (any case) runs as a gateway program whose
// output lines become the page; "*.cgi" in the gateway folder as a CGI program whose head and
// body become the reply's; "*.dll" is refused with a fixed text; everything else goes to
// the page processor, which may report that the file is to be sent unchanged. A gateway program
// or PHP run stopped for writing more than Limit_OutputBytes leaves result.BadGateway set.
void RunDocument(const std::string& path, const std::string& relativePath,
                 const THttpRequest& request, const TRunContext& ctx, TParserResult& result);

}  // namespace tessera
