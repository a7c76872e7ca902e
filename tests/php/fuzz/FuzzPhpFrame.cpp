// Fuzzes the worker frame decoder: any bytes, read as a stream of frames, must decode without
// reading past the input, and every decoded frame must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "phpengine/PhpProtocol.h"

using namespace tessera::php;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::vector<std::string> fields;
    std::size_t consumed = 0;
    TDecode d = DecodeFrame(rest, fields, consumed);
    if (d != TDecode::Complete) break;
    if (consumed == 0 || consumed > rest.size()) abort();
    if (EncodeFrame(fields) != rest.substr(0, consumed)) abort();
    rest.remove_prefix(consumed);
  }
  return 0;
}
