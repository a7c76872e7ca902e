// Talking to the service manager that started the program: readiness and state notices over
// its notification socket, and the listening sockets it passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

// Sends `state` ("READY=1", "STOPPING=1", ...; several lines allowed) to the socket named by
// NOTIFY_SOCKET. False when there is none or it cannot be reached; nothing else happens then.
bool NotifyServiceManager(const std::string& state);

// The listening sockets passed to this process (LISTEN_PID naming it, LISTEN_FDS counting them
// from descriptor 3), marked close-on-exec; empty when none were passed. The variables are
// removed, so programs that the server starts do not take the sockets for theirs.
std::vector<int> PassedListenSockets();

// The local address and port a listening socket is bound to, as the start line shows them:
// the address as text ("127.0.0.1", "::"), none for a socket that is no IPv4 or IPv6 one.
struct TSocketAddress {
  std::string Address;
  std::uint16_t Port = 0;
};
std::optional<TSocketAddress> LocalAddressOf(int fd);

}  // namespace tessera
