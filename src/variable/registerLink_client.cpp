/*
 * Wraps one libmodbus TCP context per Client, set to unit id 1 and 0.5 s timeouts, and takes every
 * public call under the client's mutex. open closes any earlier socket and connects. On failure it
 * asks getaddrinfo whether the name resolves, to tell a look-up failure from a refused connection.
 * Each request passes libmodbus's return code to done. done records lastError_ and closes the
 * socket for transport failures, but keeps it open after a Modbus exception reply or a locally
 * refused request. isOpen polls the socket without waiting to notice a peer close. No request here
 * opens the connection, so callers call open first.
 */
#include "registerLink_client.hpp"

#include <modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace qor::modbusclient {

namespace {
// 500000 microseconds is 0.5 s. It is used both as the response timeout and as the timeout between
// the bytes of an answer.
constexpr uint32_t kTimeoutUsec = 500000;  // opening and each answer
}

Client::Client(const std::string& host, int port)
    : ctx_(nullptr), host_(host), service_(std::to_string(port)) {
  // The _pi variant takes the port as a service string and resolves both, so a host name works as
  // well as a numeric address.
  ctx_ = modbus_new_tcp_pi(host_.c_str(), service_.c_str());
  if (!ctx_) throw std::invalid_argument(modbus_strerror(errno));
  // The context is freed here because a destructor never runs for a constructor that throws.
  if (modbus_set_slave(ctx_, 1) == -1 || modbus_set_response_timeout(ctx_, 0, kTimeoutUsec) == -1 ||
      modbus_set_byte_timeout(ctx_, 0, kTimeoutUsec) == -1) {
    // errno is copied before modbus_free, which could overwrite it.
    std::string why = modbus_strerror(errno);
    modbus_free(ctx_);
    throw std::runtime_error(why);
  }
}

Client::~Client() {
  modbus_close(ctx_);
  modbus_free(ctx_);
}

void Client::close() { modbus_close(ctx_); }

// Taken under the mutex so that reading the code does not race a request on another thread that
// sets it.
int Client::lastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool Client::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  close();  // libmodbus would otherwise leave an earlier socket open
  if (modbus_connect(ctx_) == 0) {
    lastError_ = kNoError;
    return true;
  }
  // Closing again leaves the context without a socket after a failed connect.
  close();
  // libmodbus words a failed name look-up as a refused connection
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // If the name resolves, the failure was the connection itself (kConnectError). Otherwise it is
  // kResolveError. The look-up result is only needed for that test and is freed at once.
  if (getaddrinfo(host_.c_str(), service_.c_str(), &hints, &found) != 0) {
    lastError_ = kResolveError;
  } else {
    freeaddrinfo(found);
    lastError_ = kConnectError;
  }
  return false;
}

bool Client::isOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative socket means the client was never opened or was closed by close().
  int fd = modbus_get_socket(ctx_);
  if (fd < 0) return false;
  // A zero timeout makes poll report the current state only, never waiting.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  bool gone = false;
  if (::poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) {
      gone = true;
    } else if (p.revents & POLLIN) {
      char byte;
      // A readable socket whose peek returns 0 bytes was shut down by the peer. Pending reply
      // bytes give 1 and stay queued, because MSG_PEEK does not consume them.
      gone = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
  }
  // Only a peer close writes lastError_. A socket found still open leaves the previous code in
  // place.
  if (gone) {
    close();
    lastError_ = kSockCloseError;
  }
  return !gone;
}

// rc -1 is libmodbus's failure result, and errno then says why. For example, ETIMEDOUT sets
// kTimeoutError and closes the socket, while an illegal-address exception reply sets kExceptError
// and keeps the socket.
bool Client::done(int rc) {
  if (rc != -1) {
    lastError_ = kNoError;
    return true;
  }
  int code = errno;
  // Relies on libmodbus numbering the exception-reply errno values from EMBXILFUN to EMBXGTAR as
  // one consecutive range.
  if ((code >= EMBXILFUN && code <= EMBXGTAR) || code == EMBUNKEXC) {
    lastError_ = kExceptError;  // the server answered: the connection is fine
    return false;
  }
  if (code == EMBMDATA || code == EMBBADSLAVE) {
    lastError_ = kFrameError;  // refused before anything was sent
    return false;
  }
  switch (code) {
    case ETIMEDOUT: lastError_ = kTimeoutError; break;
    case ECONNRESET: lastError_ = kSockCloseError; break;
    case EPIPE: lastError_ = kSendError; break;
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBBADCRC: lastError_ = kFrameError; break;
    default: lastError_ = kRecvError; break;
  }
  // A late or broken answer would desynchronise the next request.
  close();
  return false;
}

bool Client::writeRegisters(int addr, const std::vector<std::uint16_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  return done(modbus_write_registers(ctx_, addr, static_cast<int>(values.size()), values.data()));
}

bool Client::writeCoils(int addr, const std::vector<std::uint8_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  return done(modbus_write_bits(ctx_, addr, static_cast<int>(values.size()), values.data()));
}

bool Client::writeRegister(int addr, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return done(modbus_write_register(ctx_, addr, value));
}

bool Client::writeCoil(int addr, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  return done(modbus_write_bit(ctx_, addr, on ? 1 : 0));
}

bool Client::readHoldingRegisters(int addr, int count, std::vector<std::uint16_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // out is sized to count zeros first because libmodbus writes count values through out.data().
  // The read functions below do the same.
  out.assign(static_cast<std::size_t>(count), 0);
  return done(modbus_read_registers(ctx_, addr, count, out.data()));
}

bool Client::readInputRegisters(int addr, int count, std::vector<std::uint16_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out.assign(static_cast<std::size_t>(count), 0);
  return done(modbus_read_input_registers(ctx_, addr, count, out.data()));
}

bool Client::readCoils(int addr, int count, std::vector<std::uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out.assign(static_cast<std::size_t>(count), 0);
  return done(modbus_read_bits(ctx_, addr, count, out.data()));
}

}  // namespace qor::modbusclient
