#include "qor_socknet.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::socknet {

namespace {

// Milliseconds left until the deadline (0 once it has passed).
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // round up so that a wait never ends just before the deadline
  return static_cast<int>(left.count()) + 1;
}

// Wait until fd is ready for events or the deadline passes: 1 ready, 0 timed
// out, -1 error (errno set).
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return 1;
    if (rc == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

std::string errnoText(int code) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code);
}

int openClient(const std::string& host, int port, int timeoutMs, std::string& err) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    err = rc == EAI_SYSTEM ? errnoText(errno)
                           : "[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc);
    return -1;
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof target);
  ::freeaddrinfo(found);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errnoText(errno);
    return -1;
  }
  auto fail = [&](const std::string& text) {
    err = text;
    ::close(fd);
    return -1;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errnoText(errno));
    int ready = waitFor(fd, POLLOUT, deadline);
    if (ready == 0) return fail("timed out");
    if (ready < 0) return fail(errnoText(errno));
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return fail(errnoText(errno));
    if (soError != 0) return fail(errnoText(soError));
  }
  // Connected: blocking from now on, with the time-out as the socket's own
  // receive time-out, so that a receive is one call (see recvSome); sends
  // and later waits ask for non-blocking calls each time.
  int flags = ::fcntl(fd, F_GETFL);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return fail(errnoText(errno));
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline,
             std::string& err) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errnoText(errno);
      return false;
    }
    int ready = waitFor(fd, POLLOUT, deadline);
    if (ready == 0) {
      err = "timed out";
      return false;
    }
    if (ready < 0) {
      err = errnoText(errno);
      return false;
    }
  }
  return true;
}

RecvStatus recvSome(int fd, std::size_t maxBytes, Clock::time_point deadline, std::string& out,
                    std::string& err, bool fullWait) {
  out.resize(maxBytes);
  // The first call blocks (bounded by the socket's own receive time-out) when
  // the whole time-out is left: no separate wait before it.  Later calls
  // wait for data up to the deadline first.
  bool block = fullWait && maxBytes > 0;
  for (;; block = false) {
    if (!block) {
      int ready = waitFor(fd, POLLIN, deadline);
      if (ready <= 0) {
        if (ready < 0) err = errnoText(errno);
        out.clear();
        return ready == 0 ? RecvStatus::Timeout : RecvStatus::Error;
      }
    }
    ssize_t n = ::recv(fd, out.data(), maxBytes, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return RecvStatus::Data;
    }
    if (n == 0) {
      out.clear();
      return RecvStatus::Closed;
    }
    // interrupted, the socket's time-out passed (the deadline decides), or
    // another reader of the same socket took the data: wait again
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    err = errnoText(errno);
    out.clear();
    return RecvStatus::Error;
  }
}

}  // namespace qor::socknet
