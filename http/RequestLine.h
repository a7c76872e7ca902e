// What a request line says before the header parser takes it: the protocol version it names.
// A plain function over the bytes read so far, no I/O.
#pragma once

#include <cstddef>

namespace tessera {

// The version of a request line the parser refused for its version.
enum class TLineVersion {
  Mended,      // HTTP/1.x with a higher minor: rewritten in place to HTTP/1.1, to be served as that
  TooHigh,     // HTTP/2.0 or higher: answered 505
  Unreadable,  // no version of the form "HTTP/" digit "." digit: a bad request
};

// Called on the bytes at the start of a request (method, blank, target, blank, version); may
// rewrite the minor version digit in `bytes`.
TLineVersion MendVersion(char* bytes, std::size_t size);

}  // namespace tessera
