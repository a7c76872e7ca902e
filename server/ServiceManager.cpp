// The notification datagrams and the passed-socket variables of the service manager.
#include "server/ServiceManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "posix/Fd.h"

namespace tessera {

namespace {
// Accepts a text only when the digits reach its very end: "12" passes, while "12x", " 12" and
// "+12" fail. An unset variable arrives as null and fails like an empty one.
bool ParseNumber(const char* text, long& out) {
  if (!text || !*text) return false;
  std::string_view v(text);
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}
}  // namespace

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(path);
  // A name that fills sun_path completely is refused too, so at least one zero byte of the cleared
  // structure follows the name.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // "@name" is a name in the abstract namespace, which starts with a NUL byte.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const TFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  // The size covers the family field and the name alone. In an abstract name each byte counts,
  // trailing zeros included, so passing the size of the whole structure would address a different
  // socket. "@abc" gives the offset of sun_path plus 4.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                  size) == static_cast<ssize_t>(state.size());
}

std::vector<int> PassedListenSockets() {
  long pid = 0, count = 0;
  // The count is read only after the process identifier matches, so variables inherited from a
  // parent that were meant for another process yield no sockets.
  bool mine = ParseNumber(std::getenv("LISTEN_PID"), pid) && pid == ::getpid() &&
              ParseNumber(std::getenv("LISTEN_FDS"), count) && count > 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  std::vector<int> fds;
  // The variables are already gone here whatever the outcome, so a second call returns an empty
  // list.
  if (!mine) return fds;
  // Passed descriptors follow standard error, number 2: a count of 2 gives 3 and 4.
  for (int fd = 3; fd < 3 + count; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

std::optional<TSocketAddress> LocalAddressOf(int fd) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    // The port is kept in network byte order in the address, hence the conversion.
    return TSocketAddress{text, ntohs(v4.sin_port)};
  }
  if (bound.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return TSocketAddress{text, ntohs(v6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace tessera
