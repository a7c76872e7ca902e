// Fuzzes the CGI head reader: any output reads as a head, as no head or as unfinished; a head
// it reads keeps its body inside the output, a status within range, values with no line break
// in them and no length among its headers; and reading more of the same output never turns a
// head into no head.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/CgiHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  tessera::TCgiHead head;
  std::size_t bodyStart = 0;
  const tessera::TCgiHeadRead read = tessera::ReadCgiHead(output, head, bodyStart);
  if (read == tessera::TCgiHeadRead::Complete) {
    if (bodyStart > size) __builtin_trap();
    if (head.Status != 0 && (head.Status < 200 || head.Status > 599)) __builtin_trap();
    for (const auto& [name, value] : head.Headers) {
      if (name.empty() || value.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
      // The length is kept apart (or dropped), never passed on as a header of its own.
      if (::strcasecmp(name.c_str(), "content-length") == 0) __builtin_trap();
    }
    if (head.ContentType.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  // Every prefix of an output with a head is unfinished or the same head.
  if (read == tessera::TCgiHeadRead::Complete && size > 0) {
    tessera::TCgiHead part;
    std::size_t partStart = 0;
    if (tessera::ReadCgiHead(output.substr(0, size - 1), part, partStart) ==
        tessera::TCgiHeadRead::NoHead)
      __builtin_trap();
  }
  return 0;
}
