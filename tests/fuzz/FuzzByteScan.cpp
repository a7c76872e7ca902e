// Fuzzes the byte scanner: on any bytes, the vector code and its plain twin give the same masks,
// and the near find finds what a plain find finds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/ByteScan.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte is the byte looked for, the next few make the set; the rest is the text.
  const char c = static_cast<char>(data[0]);
  TFoldedSet set;
  const std::size_t setBytes = std::min<std::size_t>(data[1] % 24, size - 2);
  for (std::size_t i = 0; i < setBytes; ++i) set.Add(data[2 + i]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2 + setBytes, size - 2 - setBytes);
  for (std::size_t at = 0; at + kScanBlock <= text.size(); ++at) {
    const char* p = text.data() + at;
    if (BlockBits(p, c) != scan_plain::BlockBits(p, c)) std::abort();
    if (NearBits(p, c) != scan_plain::NearBits(p, c)) std::abort();
    if (BlockBitsIn(p, set) != scan_plain::BlockBitsIn(p, set)) std::abort();
  }
  for (std::size_t from = 0; from <= text.size(); from += 1 + from / 8)
    if (FindByteNear(text, from, c) != text.find(c, from)) std::abort();
  return 0;
}
