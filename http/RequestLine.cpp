// Reading the version and the length of a request line.
#include "http/RequestLine.h"

#include <string_view>

namespace tessera {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

TLineVersion MendVersion(char* bytes, std::size_t size) {
  const std::string_view text(bytes, size);
  const std::size_t first = text.find(' ');
  if (first == std::string_view::npos) return TLineVersion::Unreadable;
  const std::size_t second = text.find(' ', first + 1);
  if (second == std::string_view::npos || size - second - 1 < 8) return TLineVersion::Unreadable;
  char* version = bytes + second + 1;
  if (std::string_view(version, 5) != "HTTP/" || !IsDigit(version[5]) || version[6] != '.' || !IsDigit(version[7]))
    return TLineVersion::Unreadable;
  if (version[5] >= '2') return TLineVersion::TooHigh;
  // HTTP/1.0 and 1.1 never come here; 0.x is no version this server speaks.
  if (version[5] != '1' || version[7] < '2') return TLineVersion::Unreadable;
  version[7] = '1';
  return TLineVersion::Mended;
}

}  // namespace tessera
