/*
 * Creates the listening IPv4 socket, accepts one client within a deadline, and parses and matches
 * the allowed-client address rules. acceptClient returns the peer address in host byte order, the
 * same order parseAddressRule uses for net and mask, so addressAllowed can compare them directly.
 * Sock owns one descriptor and closes it on destruction.
 */
#include "panelServer_net.hpp"

#include "qor_socknet.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qor::panel {

using socknet::errnoText;

Sock::~Sock() { ::close(fd); }

// Shutting down without closing wakes threads blocked on fd while the descriptor number stays
// valid for them.
void Sock::shutdown() noexcept { ::shutdown(fd, SHUT_RDWR); }

int createStreamSocket(std::string& err) {
  // Non-blocking, so an accept4 after poll returns EAGAIN instead of blocking when the connection
  // has already gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) err = errnoText(errno);
  return fd;
}

namespace {

// The IPv4 address to bind, as the socket layer resolves it.
bool resolve(const std::string& ip, in_addr& out, std::string& err) {
  if (ip.empty()) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // A dotted address is taken directly; only other text goes through name lookup.
  if (::inet_pton(AF_INET, ip.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(ip.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means errno holds the cause; other codes are formatted as "[Errno n] message".
    err = rc == EAI_SYSTEM ? errnoText(errno)
                           : "[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc);
    return false;
  }
  // Only the first lookup result is used.
  out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

bool bindAndListen(int fd, const std::string& ip, int port, std::string& err) {
  int one = 1;
#ifdef _WIN32
  // another program must not share the port with the server
  const int option = SO_EXCLUSIVEADDRUSE;
#else
  const int option = SO_REUSEADDR;
#endif
  if (::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0) {
    err = errnoText(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The caller keeps port within 0–65535; the bindPort setter checks that range.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!resolve(ip, addr.sin_addr, err)) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    err = errnoText(errno);
    return false;
  }
  return true;
}

AcceptStatus acceptClient(int listenFd, int timeoutMs, int& fd, Peer& peer, std::string& err) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The time left is recomputed on each pass, so EINTR, retried accepts and early wakeups never
    // extend the total wait past timeoutMs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return AcceptStatus::Timeout;
    pollfd p{listenFd, POLLIN, 0};
    // duration_cast truncates: with 1.4 ms left poll gets 1 + 1 = 2 ms, so it does not wake just
    // before the deadline and loop again.
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = errnoText(errno);
      return AcceptStatus::Error;
    }
    // The next pass finds no time left and returns Timeout.
    if (rc == 0) continue;  // the deadline decides
    // POLLNVAL means listenFd is not an open descriptor.
    if (p.revents & POLLNVAL) {
      err = errnoText(EBADF);
      return AcceptStatus::Error;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // the connection went away before it was taken: wait again
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        continue;
      err = errnoText(errno);
      return AcceptStatus::Error;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    // Host byte order, matching the masks built by parseAddressRule.
    peer.addr = ntohl(addr.sin_addr.s_addr);
    peer.address = text;
    peer.port = ntohs(addr.sin_port);
    return AcceptStatus::Client;
  }
}

bool parseAddressRule(const std::string& text, AddressRule& rule) {
  std::string address = text;
  int bits = 32;
  auto slash = text.find('/');
  if (slash != std::string::npos) {
    address = text.substr(0, slash);
    std::string len = text.substr(slash + 1);
    // One or two digits only, which also keeps stoi from overflowing: "/8" and "/08" give 8,
    // "/033" and "/" fail.
    if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoi(len);
    if (bits > 32) return false;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart and matches every address.
  // /24 gives 0xFFFFFF00.
  rule.mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
  rule.net = ntohl(a.s_addr) & rule.mask;
  return true;
}

// The first matching rule allows the address; an empty rule list allows none.
bool addressAllowed(std::uint32_t addr, const std::vector<AddressRule>& rules) {
  for (const AddressRule& r : rules)
    if ((addr & r.mask) == r.net) return true;
  return false;
}

}  // namespace qor::panel
