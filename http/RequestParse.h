// Decoding the parts of a request that come as text: the request target, the parameters, the
// Basic credentials, and the normalising of a document path. Plain functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "parser/ParamList.h"
#include "parser/RequestRecord.h"

namespace tessera {

// The request target taken apart. An absolute URI ("http://host/path") is reduced to its path,
// and its host is kept for requests whose Host header is empty.
struct TTarget {
  std::string Document;  // the path, without query and fragment; not percent-decoded
  std::string Query;     // between "?" and "#"; empty when there is none
  std::string UriHost;   // host[:port] of an absolute URI
};
TTarget SplitTarget(std::string_view target);

// "+" becomes a blank and "%" with two hexadecimal digits becomes that byte; a "%" without
// two hexadecimal digits stays as it is.
std::string UrlDecode(std::string_view text);

// The document path as the file lookup reads it: each "%" with two hexadecimal digits becomes
// that byte, once ("+" stays a "+"; a "%" without two digits stays as it is). False when a
// decoded byte is "/" or NUL, or the document holds a NUL as it is: a name cannot hold either,
// and an encoded "/" is no separator.
bool DecodeDocumentPath(std::string_view document, std::string& path);

// The raw parameter text: the body, then CR LF and the query when there is a query; only the
// one of them that is not empty otherwise.
std::string RawParamText(std::string_view body, std::string_view query);

// Fills the parameter fields of a request from its body (framing removed) and its target's
// query: Body and Query as they are, RawParams and Params from both.
void SetRequestParams(TRequestRecord& request, std::string body, std::string query);

// Splits raw parameter text at "&" and at its raw line breaks (the CR LF between a body and the
// query, or a client's unencoded ones) and appends each non-empty part, URL-decoded, to `out`.
// Encoded line breaks ("%0D%0A") are part of their value and stay in it.
void SplitParams(std::string_view raw, TParamList& out);

// Reads an "Authorization" header value. An empty value gives empty credentials; "Basic" (any
// letter case) with base64 text is decoded and split at the first ":". Returns false for any
// other scheme.
bool ParseAuthorization(std::string_view header, std::string& user, std::string& password);

// Base64 decoding that skips what is not of the alphabet and stops at "=".
std::string Base64Decode(std::string_view text);

}  // namespace tessera
