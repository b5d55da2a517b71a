// The listening side of the client link: plain POSIX calls, none of which
// touches Python (callers run them with the GIL released).  Receiving and
// sending on the accepted socket use the shared client calls (qor_socknet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::panel {

// One socket descriptor, closed when the last holder lets go.  shutdown()
// wakes a thread that waits on it (accept, poll, recv) without closing the
// descriptor under it.
struct Sock {
  explicit Sock(int fd) : fd(fd) {}
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  void shutdown() noexcept;

  const int fd;
};

// A new close-on-exec, non-blocking IPv4 stream socket, or -1 with err set.
int createStreamSocket(std::string& err);

// Address reuse (exclusive use of the port on Windows), bind to ip:port and
// listen with a backlog of 1.  ip is a dotted IPv4 address, a host name or
// the empty text (all interfaces).  False with err set on failure.
bool bindAndListen(int fd, const std::string& ip, int port, std::string& err);

enum class AcceptStatus { Client, Timeout, Error };

struct Peer {
  std::uint32_t addr = 0;  // host byte order
  std::string address;     // dotted form
  int port = 0;
};

// Waits up to timeoutMs for a client on the listening socket.  Client: fd is
// the accepted (close-on-exec) descriptor and peer its address.
AcceptStatus acceptClient(int listenFd, int timeoutMs, int& fd, Peer& peer, std::string& err);

// One entry of the accepted client addresses: "a.b.c.d" or "a.b.c.d/len".
struct AddressRule {
  std::uint32_t net = 0;
  std::uint32_t mask = 0;
};
bool parseAddressRule(const std::string& text, AddressRule& rule);
bool addressAllowed(std::uint32_t addr, const std::vector<AddressRule>& rules);

}  // namespace qor::panel
