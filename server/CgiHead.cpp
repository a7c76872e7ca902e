// Reading CGI header lines out of a program's output bytes.
#include "server/CgiHead.h"

#include "parser/ParserData.h"

namespace tessera {

namespace {

// Characters of a header name (an HTTP token).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lines the server writes for every reply; a program's own would contradict them.
bool IsServersOwn(std::string_view name) {
  return SameTextCp1251(name, "content-length") || SameTextCp1251(name, "connection") ||
         SameTextCp1251(name, "transfer-encoding") || SameTextCp1251(name, "date") ||
         SameTextCp1251(name, "server") || SameTextCp1251(name, "keep-alive");
}

// "302 Found" -> 302; 0 when the text does not start with a final status.
int StatusOf(std::string_view value) {
  if (value.size() < 3) return 0;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (value[i] < '0' || value[i] > '9') return 0;
    status = status * 10 + (value[i] - '0');
  }
  if (value.size() > 3 && value[3] != ' ' && value[3] != '\t') return 0;
  return status >= 200 && status <= 599 ? status : 0;
}

// "1234" -> 1234; none for anything but up to 18 digits.
std::optional<std::uint64_t> LengthOf(std::string_view value) {
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

}  // namespace

TCgiHeadRead ReadCgiHead(std::string_view output, TCgiHead& head, std::size_t& bodyStart) {
  TCgiHead read;
  bool location = false;
  std::size_t pos = 0, lines = 0;
  for (;;) {
    if (pos >= MaxCgiHeadBytes) return TCgiHeadRead::NoHead;
    const std::size_t lf = output.find('\n', pos);
    if (lf == std::string_view::npos) {
      // An unfinished line can still turn out a header line only while it looks like one.
      std::string_view part = output.substr(pos);
      if (part.size() > MaxCgiHeadBytes) return TCgiHeadRead::NoHead;
      std::size_t i = 0;
      while (i < part.size() && IsTokenChar(static_cast<unsigned char>(part[i]))) ++i;
      if (i < part.size() && part[i] != ':' && !(i == 0 && part[i] == '\r' && part.size() == 1))
        return TCgiHeadRead::NoHead;
      return TCgiHeadRead::Incomplete;
    }
    std::string_view line = output.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) {
      // A head needs at least one line; an output that starts with an empty line has none.
      if (lines == 0) return TCgiHeadRead::NoHead;
      break;
    }
    ++lines;
    std::size_t colon = 0;
    while (colon < line.size() && IsTokenChar(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') return TCgiHeadRead::NoHead;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // A control byte in a value could end the reply's line early.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return TCgiHeadRead::NoHead;
    if (SameTextCp1251(name, "status")) {
      read.Status = StatusOf(value);
      if (read.Status == 0) return TCgiHeadRead::NoHead;
    } else if (SameTextCp1251(name, "content-type")) {
      read.ContentType = std::string(value);
    } else if (SameTextCp1251(name, "content-length")) {
      read.ContentLength = LengthOf(value);
    } else if (!IsServersOwn(name)) {
      location = location || SameTextCp1251(name, "location");
      read.Headers.emplace_back(name, value);
    }
  }
  if (location && read.Status == 0) read.Status = 302;
  head = std::move(read);
  bodyStart = pos;
  return TCgiHeadRead::Complete;
}

}  // namespace tessera
