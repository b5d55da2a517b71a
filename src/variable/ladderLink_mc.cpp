// MELSEC MC protocol client (see ladderLink_mc.hpp for the frame layout).
#include "ladderLink_mc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace mc {

namespace {

using Clock = std::chrono::steady_clock;

// One entry of the device table: code is written into each request, and hex chooses the base
// parseNumber reads the device number in.
struct DeviceSpec {
  const char* name;
  uint16_t code;
  bool hex;      // device numbers written in hexadecimal
  bool iqrOnly;  // only on iQ-R / iQ-L
};

// Longer names first where one is the prefix of another (LTS before L).
const DeviceSpec kDevices[] = {
    {"LSTS", 0x59, false, true}, {"LSTC", 0x58, false, true}, {"LSTN", 0x5A, false, true},
    {"STS", 0xC7, false, false}, {"STC", 0xC6, false, false}, {"STN", 0xC8, false, false},
    {"LTS", 0x51, false, true},  {"LTC", 0x50, false, true},  {"LTN", 0x52, false, true},
    {"LCS", 0x55, false, true},  {"LCC", 0x54, false, true},  {"LCN", 0x56, false, true},
    {"SM", 0x91, false, false},  {"SD", 0xA9, false, false},  {"SB", 0xA1, true, false},
    {"SW", 0xB5, true, false},   {"SS", 0xC7, false, false},  {"SC", 0xC6, false, false},
    {"SN", 0xC8, false, false},  {"TS", 0xC1, false, false},  {"TC", 0xC0, false, false},
    {"TN", 0xC2, false, false},  {"CS", 0xC4, false, false},  {"CC", 0xC3, false, false},
    {"CN", 0xC5, false, false},  {"DX", 0xA2, true, false},   {"DY", 0xA3, true, false},
    {"ZR", 0xB0, true, false},   {"LZ", 0x62, false, true},   {"RD", 0x2C, false, true},
    {"X", 0x9C, true, false},    {"Y", 0x9D, true, false},    {"M", 0x90, false, false},
    {"L", 0x92, false, false},   {"F", 0x93, false, false},   {"V", 0x94, false, false},
    {"B", 0xA0, true, false},    {"D", 0xA8, false, false},   {"W", 0xB4, true, false},
    {"S", 0x98, false, false},   {"Z", 0xCC, false, false},   {"R", 0xAF, false, false},
};

// iQ-R numbers take four bytes in a request, the others three, so these are the largest numbers
// those fields hold.
uint32_t maxDeviceNumber(Series s) { return s == Series::IQR ? 0xFFFFFFFFu : 0xFFFFFFu; }

// Digits only, in the device's base, not above `max`.
bool parseNumber(const std::string& digits, bool hex, uint32_t max, uint32_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    // Checked after every digit, so v never exceeds max before the next multiply and the 64-bit
    // value cannot wrap; hex "1F" gives 31 and "1G" fails.
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (v > max) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

std::string hex4(unsigned v) {
  char buf[8];
  // Only the low 16 bits, as four uppercase hex digits; used in error texts.
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
  return buf;
}

// Little-endian: put16(0x1234) appends 0x34 then 0x12.
void put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

unsigned get16(const uint8_t* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }

std::vector<uint8_t> encodeRequest(Frame frame, Series series, const Settings& s,
                                   uint16_t serial, uint16_t command, const Device& head,
                                   size_t count, const std::vector<uint8_t>& data) {
  if (count < 1 || count > kMaxBitPoints)
    throw Error("number of points out of range (1-" + std::to_string(kMaxBitPoints) +
                "): " + std::to_string(count));
  // The last addressed device must fit too, and the 64-bit sum avoids wrapping: on Q, head
  // 0xFFFFFE with 2 points ends at 0xFFFFFF and passes, with 3 it throws.
  if (static_cast<uint64_t>(head.number) + count - 1 > maxDeviceNumber(series))
    throw Error("device range out of bounds: " + head.name + " from " +
                std::to_string(head.number) + ", " + std::to_string(count) + " points");
  const bool iqr = series == Series::IQR;
  // Built first because the length field in the header counts the bytes from the monitoring timer
  // to the end.
  std::vector<uint8_t> body;  // from the monitoring timer on
  put16(body, s.monitoringTimer);
  put16(body, command);
  put16(body, iqr ? 0x0003 : 0x0001);  // bit units
  // The device number in little-endian order, four bytes on iQ-R and three otherwise, followed by
  // a two- or one-byte device code.
  for (int i = 0; i < (iqr ? 4 : 3); ++i) body.push_back(static_cast<uint8_t>(head.number >> (8 * i)));
  if (iqr) put16(body, head.code);
  else body.push_back(static_cast<uint8_t>(head.code));
  put16(body, static_cast<unsigned>(count));
  body.insert(body.end(), data.begin(), data.end());

  std::vector<uint8_t> out;
  out.reserve(15 + body.size());
  // 4E requests start with bytes 54 00, the serial number and two zero bytes; 3E requests start
  // with 50 00 only.
  if (frame == Frame::E4) {
    put16(out, 0x0054);
    put16(out, serial);
    put16(out, 0x0000);
  } else {
    put16(out, 0x0050);
  }
  out.push_back(s.route.network);
  out.push_back(s.route.pc);
  put16(out, s.route.moduleIo);
  out.push_back(s.route.station);
  // For a 3E read on Q the body is 2+2+2+3+1+2 = 12 bytes, so the whole request is 9 + 12 = 21
  // bytes.
  put16(out, static_cast<unsigned>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

double secondsLeft(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Wait for `events` on fd until the deadline: true when ready.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    double left = secondsLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Rounded down to milliseconds, then one added so poll does not wake just before the deadline
    // and loop; 0.0004 s left waits 1 ms.
    int ms = static_cast<int>(left * 1000.0) + 1;
    int r = ::poll(&p, 1, ms);
    // Readiness includes error and hang-up events, which the caller then sees from send, recv or
    // SO_ERROR.
    if (r > 0) return true;
    // On EINTR or a poll time-out the loop recomputes the time left, and the deadline check
    // returns false once it has passed.
    if (r < 0 && errno != EINTR) throw Error(std::string("poll failed: ") + std::strerror(errno));
  }
}

std::string sysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

Series seriesOf(const std::string& plcType) {
  // Types are matched exactly, so "q" or "iq-r" are rejected.
  if (plcType == "Q" || plcType == "L" || plcType == "QnA") return Series::QL;
  if (plcType == "iQ-R" || plcType == "iQ-L") return Series::IQR;
  throw Error("PLC type must be one of Q, L, QnA, iQ-L, iQ-R: " + plcType);
}

Device parseDevice(const std::string& text, Series series) {
  std::string up;
  up.reserve(text.size());
  // Matching is case-blind: "x1f" and "X1F" name the same device.
  for (unsigned char ch : text) up.push_back(static_cast<char>(std::toupper(ch)));
  // The first entry that prefixes the text, is allowed on the series and has a valid number wins:
  // "LTS10" on iQ-R is LTS 10, while on Q LTS is skipped and L fails on "TS10", so it throws.
  for (const DeviceSpec& d : kDevices) {
    size_t n = std::strlen(d.name);
    if (up.compare(0, n, d.name) != 0) continue;
    if (d.iqrOnly && series != Series::IQR) continue;
    uint32_t number;
    if (!parseNumber(up.substr(n), d.hex, maxDeviceNumber(series), number)) continue;
    // The stored name is the table's upper-case name, not the caller's text.
    return Device{d.name, d.code, number};
  }
  throw Error("invalid device: " + text);
}

std::vector<uint8_t> packBits(const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> out((bits.size() + 1) / 2, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] > 1) throw Error("bit value must be 0 or 1: " + std::to_string(bits[i]));
    // Two points per byte, the first in the high nibble: {1, 0, 1} packs to 0x10 0x10, an odd
    // count leaving the last low nibble 0.
    out[i / 2] |= static_cast<uint8_t>(bits[i] << (i % 2 ? 0 : 4));
  }
  return out;
}

std::vector<uint8_t> unpackBits(const uint8_t* data, size_t size, size_t count) {
  if (size * 2 < count) throw Error("reply holds fewer points than requested");
  std::vector<uint8_t> out(count);
  // The reverse of packBits: byte 0x01 gives points 0 then 1.
  for (size_t i = 0; i < count; ++i) out[i] = i % 2 ? data[i / 2] & 0x0F : data[i / 2] >> 4;
  return out;
}

std::vector<uint8_t> encodeReadBits(Frame frame, Series series, const Settings& s,
                                    uint16_t serial, const Device& head, size_t count) {
  return encodeRequest(frame, series, s, serial, kCmdBatchRead, head, count, {});
}

std::vector<uint8_t> encodeWriteBits(Frame frame, Series series, const Settings& s,
                                     uint16_t serial, const Device& head,
                                     const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> packed = packBits(bits);
  return encodeRequest(frame, series, s, serial, kCmdBatchWrite, head, bits.size(), packed);
}

// p must hold headerSize(frame) bytes; the length field follows the five route bytes (network, PC,
// module I/O, station).
ReplyHeader decodeReplyHeader(Frame frame, const uint8_t* p) {
  ReplyHeader h;
  size_t at = 0;
  if (frame == Frame::E4) {
    if (p[0] != 0xD4 || p[1] != 0x00 || p[4] != 0x00 || p[5] != 0x00)
      throw Error("bad reply subheader " + hex4(get16(p)) + " " + hex4(get16(p + 4)));
    h.serial = static_cast<uint16_t>(get16(p + 2));
    at = 6;
  } else {
    if (p[0] != 0xD0 || p[1] != 0x00) throw Error("bad reply subheader " + hex4(get16(p)));
    at = 2;
  }
  h.length = get16(p + at + 5);
  // The length includes the two-byte end code, and the cap bounds the body buffer exchange
  // allocates.
  if (h.length < 2 || h.length > kMaxReplyLength)
    throw Error("bad reply length " + std::to_string(h.length));
  return h;
}

std::vector<uint8_t> decodeReplyBody(const uint8_t* p, size_t length) {
  if (length < 2) throw Error("reply without end code");
  unsigned endCode = get16(p);
  // A non-zero end code throws, but exchange lets this through without dropping the connection.
  if (endCode != 0) throw Error("PLC end code 0x" + hex4(endCode));
  return std::vector<uint8_t>(p + 2, p + length);
}

// ---------------------------------------------------------------- Client

Client::Client(Frame frame, const std::string& plcType, const Settings& settings)
    : frame_(frame), series_(seriesOf(plcType)), settings_(settings) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Callers hold io_: close and connect take it, and exchange runs under the lock of readBits or
// writeBits.
void Client::dropLocked() {
  connected_.store(false);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Client::close() {
  std::lock_guard<std::mutex> lock(io_);
  dropLocked();
}

void Client::connect(const std::string& host, long long port) {
  if (port < 0 || port > 65535) throw Error("port out of range: " + std::to_string(port));
  // The resolver would stop at a NUL and reach another host than the text names.
  if (host.find('\0') != std::string::npos) throw Error("address contains a NUL character");
  std::lock_guard<std::mutex> lock(io_);
  // The old connection is dropped before anything can fail, so a failed connect leaves the client
  // disconnected.
  dropLocked();
  // The deadline starts before name resolution, but getaddrinfo itself is not bounded by it; only
  // the connection wait is.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(settings_.connectTimeout));

  addrinfo hints{};
  // IPv4 only, and only the first resolved address is tried.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || !res) throw Error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);

  // Non-blocking so the connect wait can be bounded by poll; the socket stays non-blocking, which
  // the send and recv loops in exchange rely on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(sysError("socket", errno));
  // Closes the socket when a step below throws; setting guard.fd to -1 hands ownership to fd_.
  struct FdGuard {
    int fd;
    ~FdGuard() { if (fd >= 0) ::close(fd); }
  } guard{fd};

  // A non-blocking connect normally reports EINPROGRESS; once the socket is writable, SO_ERROR
  // gives the outcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw Error(sysError("connect", errno));
    if (!waitFd(fd, POLLOUT, deadline)) throw Error("connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw Error(sysError("connect", err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  guard.fd = -1;
  connected_.store(true);
}

std::vector<uint8_t> Client::readBits(const std::string& headDevice, long long count) {
  Device head = parseDevice(headDevice, series_);
  // Validated before the lock is taken, so bad input never touches the stream.
  if (count < 1 || count > static_cast<long long>(kMaxBitPoints))
    throw Error("number of points out of range (1-" + std::to_string(kMaxBitPoints) +
                "): " + std::to_string(count));
  std::lock_guard<std::mutex> lock(io_);
  // Taken under the lock, so each request gets its own serial; the 16-bit counter wraps from 65535
  // to 0.
  uint16_t serial = serial_++;
  std::vector<uint8_t> data =
      exchange(encodeReadBits(frame_, series_, settings_, serial, head, static_cast<size_t>(count)),
               serial);
  // The data must be exactly ceil(count / 2) bytes: 5 points need 3 bytes.
  if (data.size() != (static_cast<size_t>(count) + 1) / 2)
    throw Error("reply data length " + std::to_string(data.size()) + " does not match " +
                std::to_string(count) + " points");
  return unpackBits(data.data(), data.size(), static_cast<size_t>(count));
}

void Client::writeBits(const std::string& headDevice, const std::vector<uint8_t>& bits) {
  Device head = parseDevice(headDevice, series_);
  std::lock_guard<std::mutex> lock(io_);
  uint16_t serial = serial_++;
  // Point-count and value checks happen in encodeWriteBits; the reply data is discarded and only
  // its end code matters.
  exchange(encodeWriteBits(frame_, series_, settings_, serial, head, bits), serial);
}

// Send one request and read its reply by the declared length.  A broken
// stream (peer closed, I/O error, malformed reply, or a reply that may still
// arrive after a 3E time-out) drops the connection; an end code does not.
std::vector<uint8_t> Client::exchange(const std::vector<uint8_t>& request, uint16_t serial) {
  // Runs with io_ held by the caller.
  if (fd_ < 0 || !connected_.load()) throw Error("not connected");
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(settings_.replyTimeout));
  // fail drops the connection before the error is thrown; a plain throw of Error leaves it open.
  auto fail = [this](const std::string& text) -> Error {
    dropLocked();
    return Error(text);
  };

  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd_, POLLOUT, deadline)) throw fail("send timed out");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw fail(sysError("send", errno));
    }
  }

  // Read exactly `size` bytes; `frameBegun` tells whether bytes of this
  // reply frame were taken already.
  auto readExact = [&](uint8_t* buf, size_t size, bool frameBegun) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(fd_, buf + got, size - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
        frameBegun = true;
      } else if (n == 0) {
        throw fail("connection closed by peer");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFd(fd_, POLLIN, deadline)) {
          // A 4E connection stays usable when no byte of the late reply was
          // taken: its serial number tells it apart later.
          if (frame_ == Frame::E4 && !frameBegun) throw Error("reply timed out");
          throw fail("reply timed out");
        }
      } else if (errno != EINTR) {
        throw fail(sysError("recv", errno));
      }
    }
  };

  // Big enough for the 13-byte 4E header (6 subheader, 5 route, 2 length); 3E uses 9.
  uint8_t header[13];
  const size_t hsize = headerSize(frame_);
  std::vector<uint8_t> body;
  for (;;) {
    // Between frames: the stream is still in step, only the time is up.
    if (secondsLeft(deadline) <= 0) {
      if (frame_ == Frame::E4) throw Error("reply timed out");
      throw fail("reply timed out");
    }
    readExact(header, hsize, false);
    ReplyHeader h;
    // A malformed header leaves the stream position unknown, so the connection is dropped.
    try {
      h = decodeReplyHeader(frame_, header);
    } catch (const Error& e) {
      throw fail(e.what());
    }
    body.resize(h.length);
    // The whole body is read even when it is then skipped, so the next read starts at a frame
    // boundary.
    readExact(body.data(), h.length, true);
    // A 4E reply to an earlier, timed-out request is skipped.
    if (frame_ == Frame::E4 && h.serial != serial) continue;
    return decodeReplyBody(body.data(), body.size());
  }
}

}  // namespace mc
