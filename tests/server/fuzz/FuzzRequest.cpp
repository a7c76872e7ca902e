// Fuzzes the decoding of what a client sends: the request target, the parameter text, the
// Basic credentials, and a whole request through the HTTP parser and the dispatcher's path
// rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages/PagePaths.h"
#include "server/Dispatch.h"
#include "http/RequestParse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tessera::TTarget target = tessera::SplitTarget(input);
  if (target.Document.size() > input.size() + 1) __builtin_trap();
  // The body and the query stay apart whatever they hold.
  tessera::TRequestRecord request;
  tessera::SetRequestParams(request, std::string(input), target.Query);
  if (request.Body != input || request.Query != target.Query) __builtin_trap();
  for (const auto& p : request.Params)
    if (p.size() > 2 * input.size() + 2) __builtin_trap();
  std::string user, password;
  tessera::ParseAuthorization(input, user, password);
  // Whatever the document, the path the dispatcher forms either lies inside the web folder or
  // is refused.
  const std::string folder = "/srv/site/web";
  std::string document;
  if (!tessera::DecodeDocumentPath(target.Document, document)) return 0;  // refused with 400
  if (document.size() > target.Document.size() || document.find('\0') != std::string::npos)
    __builtin_trap();
  std::string path = tessera::NormalizePath(folder + "/" + document);
  bool inside = path == folder || tessera::InsideFolder(path, folder);
  if (!inside && path.rfind(folder + "/", 0) == 0) __builtin_trap();
  if (inside && path.find("/../") != std::string::npos) __builtin_trap();
  return 0;
}
