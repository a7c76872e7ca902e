// The head of a CGI program's output: the header lines before the body, read from its bytes
// and turned into the reply's status, content type and further headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// What a program sent ahead of its body. Status 0: the program named none.
struct TCgiHead {
  int Status = 0;
  std::string ContentType;  // empty: the program named none
  // Every other header line in order (Location and Set-Cookie among them), names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body's length as the program gave it (digits only); kept apart, for a body that goes
  // out as the program wrote it.
  std::optional<std::uint64_t> ContentLength;
};

// Heads larger than this are no head: the output is then taken as it is.
inline constexpr std::size_t MaxCgiHeadBytes = 64 * 1024;

enum class TCgiHeadRead {
  Incomplete,  // every line so far is a header line, but the empty line has not come yet
  Complete,    // `head` is filled and the body starts at `bodyStart`
  NoHead       // the output does not begin with header lines (or they are too large)
};

// Called on a program's output so far (again as more arrives, from its start): reads the header
// lines "Name: value" (LF or CR LF ends a line; a value loses its blanks at both ends) up to the
// empty line. A "Status" line gives the status from its leading three digits (200 to 599 only,
// otherwise NoHead); "Content-Type" the content type; "Location" without a status means 302.
// Header lines the server writes itself (Content-Length, Connection, Transfer-Encoding, Date,
// Server, Keep-Alive) are no header of the head; a Content-Length of digits alone is kept as
// ContentLength.
TCgiHeadRead ReadCgiHead(std::string_view output, TCgiHead& head, std::size_t& bodyStart);

}  // namespace tessera
