// The file part of a reply and how it is sent: by the kernel from the file to the socket (plain
// TCP), or read piece by piece to pass through the program (TLS, HTTP/2). Internal to the HTTP
// layer.
#pragma once

#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "http/OpenFiles.h"

namespace tessera::http_detail {

// The file part of a reply: chosen by ServeFile in the handler, sent by the connection.
struct TFileBody {
  std::shared_ptr<const TFileFd> File;  // (a loop's kept file is shared with its other replies)
  std::uint64_t Offset = 0, Length = 0;
};

// Reads up to `most` bytes of the part from where it stands into `to` (the part does not move);
// the bytes read, 0 or less when the file is shorter now or cannot be read.
inline ssize_t ReadFilePart(const TFileBody& file, char* to, std::size_t most) {
  ssize_t n;
  do n = ::pread(file.File->Fd, to, std::min<std::uint64_t>(most, file.Length), static_cast<off_t>(file.Offset));
  while (n < 0 && errno == EINTR);
  return n;
}

// What SendFileNow left.
enum class TFileSent {
  Done,   // the whole part is out
  Wait,   // the socket takes no more now: wait until it is writable
  Failed  // the file shrank, or the client went away
};

// Plain TCP: sends what the socket takes now of the part, the kernel copying from the file to the
// socket; the part moves on, and `sent` is called with each piece.
template <typename TSent>
TFileSent SendFileNow(int socket, TFileBody& file, TSent&& sent) {
  while (file.Length > 0) {
    off_t offset = static_cast<off_t>(file.Offset);
    ssize_t n = ::sendfile(socket, file.File->Fd, &offset, std::min<std::uint64_t>(file.Length, 1 << 30));
    if (n > 0) {
      file.Offset += static_cast<std::uint64_t>(n);
      file.Length -= static_cast<std::uint64_t>(n);
      sent(static_cast<std::uint64_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN ? TFileSent::Wait : TFileSent::Failed;
  }
  return TFileSent::Done;
}

}  // namespace tessera::http_detail
