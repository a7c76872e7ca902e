// Decoding compressed bodies in tests, with the libraries' own decoders (not the server's code).
#pragma once

#include <string>
#include <string_view>

namespace tessera::e2e {

// `body` decoded from the content coding `coding` ("zstd", "br", "gzip"; empty: as it is).
// Throws when the body is no whole stream of that coding.
std::string Decode(std::string_view coding, std::string_view body);

// The body of a reply (chunks joined), decoded by its Content-Encoding.
std::string DecodedBody(const std::string& reply);

}  // namespace tessera::e2e
