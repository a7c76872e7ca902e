// Talking to the service manager that started the program: readiness and state notices over
// its notification socket, and the listening sockets it passed.
#pragma once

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

}  // namespace tessera
