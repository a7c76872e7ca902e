// Fuzzes switchlet's parseTag: the input is the page text, a NUL, the first parameter lines, a
// NUL, the second; the position is the first "<if" (or a byte of the input). The text never grows
// beyond what it held, and the new buffer replaces the caller's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/TesseraPlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string::npos ? std::string::npos : input.find('\0', a + 1);
  const std::string text = input.substr(0, a);
  const std::string first = a == std::string::npos ? "" : input.substr(a + 1, b - a - 1);
  const std::string second = b == std::string::npos ? "" : input.substr(b + 1);
  const std::size_t at = text.find("<if");
  const int32_t from = at != std::string::npos ? static_cast<int32_t>(at + 1) : static_cast<int32_t>(size % 7);

  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  if (parseTag(&buffer, from, first.c_str(), second.c_str()) != 1) abort();
  if (std::strlen(buffer) > text.size()) abort();
  std::free(buffer);
  return 0;
}
