// The one record of a request that the HTTP layer fills and that reaches, unchanged, the
// dispatcher, the run environment, the page processor and the tag handlers. It lives in the
// toolkit because both the transport (http/) and the page processor (pages/) see the toolkit and
// neither may see the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ParamList.h"

namespace tessera {

class THttpSession;  // the server's session object; the record only carries it

// What a request names, as the dispatcher decides it once from the record (server/Route.h).
enum class TRouteKind : unsigned char {
  Undecided,
  CommandFile,     // "/ws_command=..."
  SessionPage,     // "/session..."
  ServerOptions,   // "OPTIONS *"
  BadPath,         // 400: the path encodes a "/" or NUL
  OutsideFolder,   // 403: the path climbs out of its folder
  FolderRedirect,  // 301: a folder named without its closing "/"
  Missing,         // nothing there
  PlainFile,       // sent as it is
  Page,            // a tag page
  PhpPage,
  DescriptionFile,  // a record entry page
  GatewayProgram,   // "*.exe"
  CgiProgram,       // "*.cgi" in the gateway folder
  Library,          // "*.dll": refused with a fixed text
};

// The route of a request: its kind and the file it leads to on disk.
struct TRequestRoute {
  TRouteKind Kind = TRouteKind::Undecided;
  std::string Path;           // the physical path; empty for the kinds that name no file
  bool ErrorsFolder = false;  // the errors page's route, standing in for a missing document
};

struct TRequestRecord {
  std::string Method;         // "GET", "POST" or "HEAD"
  std::string Document;       // path of the target: no query, no fragment, not percent-decoded
  // The client: the peer socket's address and port, or, from a trusted proxy, the client the
  // proxy names (port 0 when it names none). Set once, by the HTTP layer.
  std::string ClientAddress;
  std::uint16_t ClientPort = 0;
  bool Secure = false;  // the client's own hop was TLS (directly, or as a trusted proxy says)
  std::string Host;      // the Host header, or the host of an absolute URI when it is empty
  std::string ForwardedHost;  // the host a trusted proxy says the client asked for; may be empty
  std::string UserName;  // the Basic credentials; empty without an Authorization header
  std::string Password;
  TParamList Params;      // raw parameter text split at "&", each part URL-decoded
  std::string RawParams;  // body, then CR LF and the query when there is one
  // The two parts of RawParams apart, for whoever needs the one or the other byte for byte (a
  // body may hold CR LF itself): the body as it came (a chunked one joined), and the target's
  // query (between "?" and "#", not decoded).
  std::string Body;
  std::string Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::vector<std::string> Cookies;  // the values of the Cookie headers, in order
  // The session the request belongs to while sessions are managed; none otherwise, or until the
  // session step gives it one.
  std::shared_ptr<THttpSession> Session;
  // Set by the dispatcher, once; whoever answers the request after it reads it from here.
  TRequestRoute Route;

  // The value of the first header of that name (letter case ignored); empty when absent.
  std::string Header(std::string_view name) const;

  // An empty record, for runs outside a request (tests, tools).
  static const TRequestRecord& None();
};

}  // namespace tessera
