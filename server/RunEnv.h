// The run environment of a document: the credentials, environment lines and PHP settings that
// pages and gateway programs receive with the request, and the run of a document by its kind.
#pragma once

#include <functional>
#include <string>

#include "pages/PageTypes.h"
#include "parser/ParamList.h"
#include "http/HttpTypes.h"
#include "server/CgiHead.h"
#include "server/CgiRun.h"
#include "server/Settings.h"
#include "server/Version.h"

namespace tessera {

struct TDispatchContext;  // the server context (server/Dispatch.h)

// What the server itself reports to gateway programs: the fixed words, two blanks, the version.
inline constexpr const char* ServerSoftware = "Web server Tessera  " TESSERA_VERSION_TEXT;

// The nine lines every page and gateway program gets, "REMOTE_ADDR" first and sixth.
TParamList BuildEnvList(const THttpRequest& request);

// The PHP settings: the embedded engine unless it is off and an interpreter is set.
TParamPhpWorker PhpWorkerOf(const TSettings& settings);
// Their engine alone (nothing copied).
bool UsesInnerPhp(const TSettings& settings);

// Makes the runner for a request whose document is a PHP page: its first run of `path` (the page
// itself, not an INCLUDE of it) speaks HTTP, with the request in and the script's head out into
// `head`; every other run goes as the plain runner runs it.
using TPhpDocumentRunner = std::function<TPhpRunner(const THttpRequest& request, const std::string& path,
                                                    const std::string& relativePath, TCgiHead& head)>;

// Runs one document found inside its folder. "*.exe" (any case) runs as a gateway program whose
// output lines become the page; "*.cgi" in the gateway folder as a CGI program whose head and
// body become the reply's (its body through `stream`, when given, as the program writes it,
// see RunCgiProgram); "*.dll" is refused with a fixed text; everything else goes to
// the page processor, which may report that the file is to be sent unchanged. A gateway program
// or PHP run stopped for writing more than Limit_OutputBytes leaves result.BadGateway set.
// `server` gives the library lists, the PHP runner, the log and the stop signal; `settings` is
// the request's copy of the settings.
// Called for every page run while Site_Debug is on: whether the client at `address` is one of
// `clients` (Site_DebugClients), who see the development panels.
bool IsDebugClient(const std::string& clients, const std::string& address);

void RunDocument(const std::string& path, const std::string& relativePath,
                 const THttpRequest& request, const TDispatchContext& server,
                 const TSettings& settings, TParserResult& result, const TCgiBodyStream& stream = {});

}  // namespace tessera
