// The run environment of a document: the credentials, environment lines and PHP settings that
// pages and gateway programs receive with the request, and the run of a document by its kind.
#pragma once

#include <string>

#include "pages/PageTypes.h"
#include "parser/ParamList.h"
#include "http/HttpTypes.h"
#include "server/Settings.h"

namespace tessera {

struct TDispatchContext;  // the server context (server/Dispatch.h)

// What the server itself reports to gateway programs.
inline constexpr const char* ServerSoftware = "Web server Tessera  2.0.0.5 Beta";

// The nine lines every page and gateway program gets, "REMOTE_ADDR" first and sixth.
TParamList BuildEnvList(const THttpRequest& request);

// The PHP settings: the embedded engine unless it is off and an interpreter is set.
TParamPhpWorker PhpWorkerOf(const TSettings& settings);

// Runs one document found inside its folder. "*.exe" (any case) runs as a gateway program whose
// output lines become the page; "*.dll" is refused with a fixed text; everything else goes to
// the page processor, which may report that the file is to be sent unchanged. A gateway program
// or PHP run stopped for writing more than Limit_OutputBytes leaves result.BadGateway set.
// `server` gives the library lists, the PHP runner, the log and the stop signal; `settings` is
// the request's copy of the settings.
void RunDocument(const std::string& path, const std::string& relativePath,
                 const THttpRequest& request, const TDispatchContext& server,
                 const TSettings& settings, TParserResult& result);

}  // namespace tessera
