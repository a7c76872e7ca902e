// The route decision and the methods of each route.
#include "server/Route.h"

#include <array>

#include "http/RequestParse.h"
#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "server/CgiRun.h"

namespace tessera {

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

TRouteKind KindOfFile(const std::string& path, const std::string& folder) {
  if (InsideFolder(path, folder) && IsCgiProgram(std::string_view(path).substr(folder.size())))
    return TRouteKind::CgiProgram;
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(path).substr(dot);
  if (SameAscii(ext, ".exe")) return TRouteKind::GatewayProgram;
  if (SameAscii(ext, ".dll")) return TRouteKind::Library;
  switch (GetPageKind(path)) {
    case PageKindPhp: return TRouteKind::PhpPage;
    case PageKindTag: return TRouteKind::Page;
    case PageKindRecord: return TRouteKind::DescriptionFile;
    case PageKindNone: break;
  }
  return TRouteKind::PlainFile;
}

TRequestRoute RouteInFolder(const std::string& folder, const std::string& document, bool errorsFolder,
                            const std::vector<std::string>& indexFiles, THttpExchange* opener) {
  TRequestRoute route;
  route.ErrorsFolder = errorsFolder;
  // Clients send names percent-encoded; they are decoded here, once, so that the guard
  // below judges the path that is looked up.
  std::string decoded;
  if (!DecodeDocumentPath(document, decoded)) {
    route.Kind = TRouteKind::BadPath;
    return route;
  }
  // (A second "/" would send the path the long way through the normalising.)
  std::string path = NormalizePath(decoded.starts_with('/') ? folder + decoded : folder + "/" + decoded);
  // Every climb out of the folder is refused, whether or not something exists there, so that
  // answers tell nothing about files outside.
  if (path != folder && !InsideFolder(path, folder)) {
    route.Kind = TRouteKind::OutsideFolder;
    return route;
  }
  // A file sent as it is gets opened for the exchange at once: the open stands in for the
  // look-up that would come before it.
  if (opener && path != folder && KindOfFile(path, folder) == TRouteKind::PlainFile && opener->OpenFile(path)) {
    route.Kind = TRouteKind::PlainFile;
    route.Path = std::move(path);
    return route;
  }
  bool isFile = false;
  route.Path = FindIndexFile(path, indexFiles, &isFile);
  if (!errorsFolder && route.Path != path) {
    // An index file stands for its folder: the folder's own name ends with "/", or the page's
    // relative links would lead from the folder above.
    if (!decoded.ends_with('/') && !decoded.ends_with('\\') && path != folder) {
      route.Kind = TRouteKind::FolderRedirect;
      route.Path.clear();
      return route;
    }
  }
  if (isFile) {
    route.Kind = KindOfFile(route.Path, folder);
    return route;
  }
  if (!errorsFolder && !decoded.ends_with('/') && !decoded.ends_with('\\') && path != folder &&
      DirectoryExists(path)) {
    route.Kind = TRouteKind::FolderRedirect;
    route.Path.clear();
    return route;
  }
  // A CGI program takes the path after its name as its own.
  if (!errorsFolder) {
    if (std::string program = CgiProgramOf(route.Path, folder); !program.empty() && InsideFolder(program, folder)) {
      route.Kind = TRouteKind::CgiProgram;
      route.Path = std::move(program);
      return route;
    }
  }
  route.Kind = TRouteKind::Missing;
  route.Path.clear();
  return route;
}

namespace {

bool StartsWithText(std::string_view document, std::string_view prefix) {
  return SameTextCp1251(document.substr(0, prefix.size()), prefix);
}

}  // namespace

const TRequestRoute& DecideRoute(THttpRequest& request, const TFolders& folders,
                                 const std::vector<std::string>& indexFiles, THttpExchange* opener) {
  TRequestRoute& route = request.Route;
  if (route.Kind != TRouteKind::Undecided) return route;
  const std::string_view document = request.Document;
  // The documents the server answers itself, whatever the web folder holds (any case).
  if (document == "*")
    route.Kind = request.Method == "OPTIONS" ? TRouteKind::ServerOptions : TRouteKind::BadPath;
  else if (StartsWithText(document, "/ws_command="))
    route.Kind = TRouteKind::CommandFile;
  else if (StartsWithText(document, "/session"))
    route.Kind = TRouteKind::SessionPage;
  else
    route = RouteInFolder(folders.WebFolder, request.Document, false, indexFiles, opener);
  return route;
}

const TRequestRoute& DecideErrorsRoute(THttpRequest& request, const TFolders& folders,
                                       const std::vector<std::string>& indexFiles) {
  if (!request.Route.ErrorsFolder)
    request.Route = RouteInFolder(folders.ErrorsFolder, MissingDocument, true, indexFiles);
  return request.Route;
}

std::string FolderLocation(const THttpRequest& request) {
  // One leading "/" only: "//name/" (or "/\\name/", which browsers read alike) would send the
  // client to another host.
  std::string_view document = request.Document;
  while (!document.empty() && (document[0] == '/' || document[0] == '\\')) document.remove_prefix(1);
  std::string location = "/";
  location.append(document).append(1, '/');
  if (!request.Query.empty()) location.append(1, '?').append(request.Query);
  return location;
}

namespace {

// The methods this server knows. Any other token is answered 501.
constexpr std::array<std::string_view, 9> KnownMethods = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                          "OPTIONS", "PATCH", "TRACE", "CONNECT"};

// CGI programs and PHP pages speak HTTP themselves: they take every method but TRACE (which
// would echo the request's credentials back) and CONNECT.
bool TakesEveryMethod(TRouteKind kind) {
  return kind == TRouteKind::CgiProgram || kind == TRouteKind::PhpPage || kind == TRouteKind::ServerOptions;
}

}  // namespace

TMethodAnswer AnswerMethod(std::string_view method, TRouteKind kind) {
  // Nearly every request: decided before the list of the others is looked at.
  if (method == "GET" || method == "HEAD" || method == "POST")
    return kind == TRouteKind::ServerOptions ? TMethodAnswer::Options : TMethodAnswer::Run;
  bool known = false;
  for (std::string_view m : KnownMethods) known = known || m == method;
  if (!known) return TMethodAnswer::NotImplemented;
  if (method == "TRACE" || method == "CONNECT") return TMethodAnswer::NotAllowed;
  if (kind == TRouteKind::ServerOptions) return TMethodAnswer::Options;
  if (TakesEveryMethod(kind)) return TMethodAnswer::Run;
  if (method == "GET" || method == "HEAD" || method == "POST") return TMethodAnswer::Run;
  if (method == "OPTIONS") return TMethodAnswer::Options;
  return TMethodAnswer::NotAllowed;
}

std::string_view AllowOf(TRouteKind kind) {
  if (TakesEveryMethod(kind)) return "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";
  return "GET, HEAD, POST, OPTIONS";
}

}  // namespace tessera
