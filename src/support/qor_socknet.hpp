// Plain POSIX TCP calls shared by SocketLink and PanelServer.  None of these touches
// Python: callers run them with the GIL released.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qor::socknet {

using Clock = std::chrono::steady_clock;

// Open an IPv4 TCP connection to host:port within timeoutMs (resolution
// included as far as the resolver allows).  Returns a close-on-exec
// descriptor whose own receive time-out is timeoutMs, or -1 with err set.
int openClient(const std::string& host, int port, int timeoutMs, std::string& err);

// Send the whole buffer before the deadline.  False with err set on failure
// ("timed out" when the deadline passed).
bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline,
             std::string& err);

enum class RecvStatus { Data, Closed, Timeout, Error };

// One receive of at most maxBytes into out (replaced), waiting for data
// until the deadline.  fullWait: the deadline is the socket's own receive
// time-out from now, so a single blocking call can wait for it.
RecvStatus recvSome(int fd, std::size_t maxBytes, Clock::time_point deadline, std::string& out,
                    std::string& err, bool fullWait = false);

// The text of an OS error as the socket layer words it: "[Errno N] text".
std::string errnoText(int code);

}  // namespace qor::socknet
