// Request target, parameter and credential decoding.
#include "http/RequestParse.h"

#include "parser/ParserData.h"

namespace tessera {

namespace {
// Decodes the text parts of a request. SetRequestParams joins body and query through RawParamText,
// and SplitParams cuts the result before UrlDecode sees each part, so an encoded "&" stays inside
// its value. ParseAuthorization gets its user and password from Base64Decode. HexValue returns -1
// for a character that is no hexadecimal digit, which both percent decoders test before they
// consume an escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

TTarget SplitTarget(std::string_view target) {
  TTarget out;
  bool rootOnly = false;  // an absolute URI whose path is empty stands for "/"
  std::size_t scheme = target.find("://");
  if (!target.empty() && target[0] != '/' && scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    std::size_t hostEnd = rest.find_first_of("/?#");
    out.UriHost = std::string(rest.substr(0, hostEnd));
    // Credentials written into an absolute URI are no part of the host.
    if (std::size_t at = out.UriHost.rfind('@'); at != std::string::npos)
      out.UriHost.erase(0, at + 1);
    target = hostEnd == std::string_view::npos ? std::string_view("/") : rest.substr(hostEnd);
    rootOnly = target.empty() || target[0] != '/';
  }
  // The fragment goes first, so a "?" behind "#" starts no query: "/a#b?c" gives the path "/a" and
  // an empty query.
  std::size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  std::size_t query = target.find('?');
  out.Document.reserve(query == std::string_view::npos ? target.size() + 1 : query + 1);
  if (rootOnly) out.Document.push_back('/');
  out.Document.append(target.substr(0, query));
  if (query != std::string_view::npos) out.Query = std::string(target.substr(query + 1));
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// On false, `path` holds whatever was decoded up to that point, so it is of use only after true.
bool DecodeDocumentPath(std::string_view document, std::string& path) {
  path.clear();
  path.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    char c = document[i];
    if (c == '%' && i + 2 < document.size() && HexValue(document[i + 1]) >= 0 &&
        HexValue(document[i + 2]) >= 0) {
      // The decoded byte is not looked at again as the start of an escape: "%252F" becomes the
      // text "%2F" and passes.
      c = static_cast<char>(HexValue(document[i + 1]) * 16 + HexValue(document[i + 2]));
      if (c == '/' || c == '\0') return false;
      i += 2;
    } else if (c == '\0') {
      return false;  // sent as it is, it would cut the name short where the file is opened
    }
    path += c;
  }
  return true;
}

std::string RawParamText(std::string_view body, std::string_view query) {
  std::string out(body);
  if (!query.empty()) {
    if (!out.empty()) out += "\r\n";
    out += query;
  }
  return out;
}

void SetRequestParams(TRequestRecord& request, std::string body, std::string query) {
  // Has to come before the moves below, which give away both strings.
  request.RawParams = RawParamText(body, query);
  SplitParams(request.RawParams, request.Params);
  request.Body = std::move(body);
  request.Query = std::move(query);
}

void SplitParams(std::string_view raw, TParamList& out) {
  std::size_t pos = 0;
  // When no separator is left, `end` is the size and `pos` moves one past it, which ends the loop.
  // "a=1&&b=2" yields two parts, the empty one between them being skipped.
  while (pos <= raw.size()) {
    std::size_t end = raw.find_first_of("&\r\n", pos);
    if (end == std::string_view::npos) end = raw.size();
    if (end > pos) out.Append(UrlDecode(raw.substr(pos, end - pos)), TOrigin::Request);
    pos = end + 1;
  }
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else continue;
    // Each character adds six bits, and a byte is taken from the top once eight are there. "QUI="
    // gives "A" after two characters and "B" after three; the two bits left over are dropped.
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool ParseAuthorization(std::string_view header, std::string& user, std::string& password) {
  // Cleared first, so that an empty header or another scheme leaves no earlier credentials behind.
  user.clear();
  password.clear();
  header = TrimView(header);
  if (header.empty()) return true;
  std::size_t blank = header.find(' ');
  std::string_view scheme = header.substr(0, blank);
  if (LowerAscii(scheme) != "basic") return false;
  std::string decoded =
      Base64Decode(blank == std::string_view::npos ? std::string_view() : header.substr(blank + 1));
  // Without a colon the whole text is the user name and the password stays empty.
  std::size_t colon = decoded.find(':');
  user = decoded.substr(0, colon);
  if (colon != std::string::npos) password = decoded.substr(colon + 1);
  return true;
}

}  // namespace tessera
