// The cross-site refusal of requests that change data.
#include "server/CrossSite.h"

#include "parser/ParserData.h"

namespace tessera {
namespace {

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// "scheme://host[:port]" in lower case without a default port (80 for http, 443 for https) and
// without a trailing "/"; empty when it is no such text.
std::string CanonicalOrigin(std::string_view origin) {
  // Without "://" the result is empty, so an Origin of "null" yields no origin at all.
  std::string o = LowerText(Trim(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  const std::size_t sep = o.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= o.size()) return {};
  const std::string scheme = o.substr(0, sep);
  if (scheme == "http" && o.ends_with(":80")) o.resize(o.size() - 3);
  else if (scheme == "https" && o.ends_with(":443")) o.resize(o.size() - 4);
  return o;
}

// The origin the request was sent to, as the browser names it.
std::string OwnOrigin(const TRequestRecord& request) {
  const std::string& host = request.ForwardedHost.empty() ? request.Host : request.ForwardedHost;
  return CanonicalOrigin(std::string(request.Secure ? "https" : "http") + "://" + host);
}

// Compares exact text, so both sides must have been through CanonicalOrigin; an empty origin
// matches nothing.
bool Trusted(const std::string& origin, const std::vector<std::string>& trusted) {
  for (const std::string& t : trusted)
    if (!origin.empty() && t == origin) return true;
  return false;
}

}  // namespace

std::vector<std::string> ParseTrustedOrigins(std::string_view list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    // min turns npos into the list's size, so the last item needs no separator after it. In "a, b"
    // the blank follows the comma directly, giving end == pos, and the empty item is skipped.
    const std::size_t end = std::min(list.find_first_of(", \t;", pos), list.size());
    if (end > pos)
      if (std::string origin = CanonicalOrigin(list.substr(pos, end - pos)); !origin.empty())
        out.push_back(std::move(origin));
    pos = end + 1;
  }
  return out;
}

bool ChangesData(const TRequestRecord& request, bool recordPage) {
  if (request.Method == "GET") return recordPage && !request.Params.Empty() && request.Params.Value("IsExec") == "1";
  for (std::string_view method : {"POST", "PUT", "PATCH", "DELETE"})
    if (SameTextCp1251(request.Method, method)) return true;
  // Other methods get here, HEAD among them: RunAndSend runs a HEAD as a GET, so its IsExec=1 must
  // count too.
  return recordPage && request.Params.Value("IsExec") == "1";
}

std::string CrossSiteRefusal(const TRequestRecord& request, const std::vector<std::string>& trusted) {
  const std::string fetchSite = LowerText(Trim(request.Header("Sec-Fetch-Site")));
  const std::string originHeader = request.Header("Origin");
  const std::string origin = CanonicalOrigin(originHeader);
  // When Sec-Fetch-Site is present it decides alone: a refusal here is not reconsidered by
  // comparing Origin with the request's own host.
  if (!fetchSite.empty()) {
    if (fetchSite == "same-origin" || fetchSite == "none") return {};
    if (Trusted(origin, trusted)) return {};
    return "Sec-Fetch-Site " + fetchSite + (originHeader.empty() ? "" : ", Origin " + originHeader);
  }
  // Browsers without Sec-Fetch-Site still send Origin with such requests.
  if (originHeader.empty()) return {};
  // An Origin that was sent but cannot be read as one is refused, unlike a missing one.
  if (!origin.empty() && (origin == OwnOrigin(request) || Trusted(origin, trusted))) return {};
  return "Origin " + originHeader + " is not " + OwnOrigin(request);
}

}  // namespace tessera
