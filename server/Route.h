// What a request names, decided once from the request record: a special document, a file of
// one kind or another, a folder to redirect to, a refusal or nothing; and which methods each
// kind takes. The dispatcher and the event loop's quick path both ask this one decision.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/HttpTypes.h"
#include "server/CommonData.h"

namespace tessera {

// The index file that a folder path stands for, by the index file list in order; any other path
// (a file, nothing, a folder without an index file) comes back unchanged. `isFile`, when given,
// tells whether a file (not a folder) was found at the path returned.
std::string FindIndexFile(const std::string& path, const std::vector<std::string>& indexFiles,
                          bool* isFile = nullptr);

// True when `path` lies inside `folder`: it begins with exactly the folder (file names are
// case-sensitive here) followed by a "/".
bool InsideFolder(const std::string& path, const std::string& folder);

// The kind of an existing file of `folder` by its name: a CGI program of the gateway folder, a
// gateway program, a library, a page of one of the page processor's kinds, or a plain file.
TRouteKind KindOfFile(const std::string& path, const std::string& folder);

// Where `document` leads inside `folder`: decoded once, normalised, held inside the folder, a
// folder without its closing "/" redirected (not in the errors folder), its index file found,
// and what is there told by its kind; the path after a CGI program's name is the program's.
// `opener`, when given, opens a file that is sent as it is at once for its exchange, which
// stands in for the look-up.
TRequestRoute RouteInFolder(const std::string& folder, const std::string& document, bool errorsFolder,
                            const std::vector<std::string>& indexFiles, THttpExchange* opener = nullptr);

// The route of the request, decided from its method and document in the web folder and stored
// on the record; a record that has one keeps it.
const TRequestRoute& DecideRoute(THttpRequest& request, const TFolders& folders,
                                 const std::vector<std::string>& indexFiles, THttpExchange* opener = nullptr);

// The document looked up in the errors folder when the requested one is missing.
inline constexpr const char* MissingDocument = "/404.html";

// For a request whose document is missing: the errors page's route, stored on the record in
// place of the missing one (once).
const TRequestRoute& DecideErrorsRoute(THttpRequest& request, const TFolders& folders,
                                       const std::vector<std::string>& indexFiles);

// The redirect target of a FolderRedirect: the document with its "/", the query kept.
std::string FolderLocation(const THttpRequest& request);

// How a method is answered on a route.
enum class TMethodAnswer {
  Run,             // the route runs (GET, HEAD, POST; every method a CGI program or PHP page takes)
  Options,         // 204 with Allow
  NotAllowed,      // 405 with Allow
  NotImplemented,  // 501: a method this server does not know
};
TMethodAnswer AnswerMethod(std::string_view method, TRouteKind kind);

// The Allow header's value for a route; for ServerOptions, what some document of the server takes.
std::string_view AllowOf(TRouteKind kind);

}  // namespace tessera
