// MELSEC MC protocol client: binary 3E and 4E frames, batch read (0401) and
// batch write (1401) in bit units.  Plain C++, no Python: the binding in
// ladderLink.cpp calls it with the GIL released.
//
// Frame layout (all multi-byte fields little-endian):
//   request   [4E: 54 00, serial(2), 00 00 | 3E: 50 00]
//             network(1) pc(1) module I/O(2) station(1) length(2)
//             monitoring timer(2) command(2) subcommand(2)
//             device number(3 | 4) device code(1 | 2) points(2) [bit data]
//   reply     [4E: D4 00, serial(2), 00 00 | 3E: D0 00]
//             network(1) pc(1) module I/O(2) station(1) length(2)
//             end code(2) [data | error information]
// "length" counts the bytes after it.  Q/L/QnA series use the 3-byte device
// number and 1-byte device code (subcommand 0001); iQ-R and iQ-L the 4-byte
// number and 2-byte code (subcommand 0003).  Bit data carries two points per
// byte, the first point in the high nibble.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mc {

// Every failure of the client (bad arguments, I/O, protocol, end codes).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Frame { E3, E4 };
enum class Series { QL, IQR };  // device field widths and subcommand

// PLC type text -> series: "Q", "L", "QnA" (QL), "iQ-R", "iQ-L" (IQR).
// Throws Error for any other text.
Series seriesOf(const std::string& plcType);

// Largest number of points in one batch read or write in bit units.
constexpr unsigned kMaxBitPoints = 7168;

struct Device {
  std::string name;   // "M", "X", "ZR", ...
  uint16_t code = 0;  // device code (one byte on Q/L)
  uint32_t number = 0;
};

// "M100", "X1F", "ZR0", ... (case-insensitive).  The number is decimal or
// hexadecimal as the device defines; devices that the series lacks, empty or
// malformed numbers and numbers beyond the series' field width throw Error.
Device parseDevice(const std::string& text, Series series);

// Routing of a request to the connected station itself by default.
struct Route {
  uint8_t network = 0x00;
  uint8_t pc = 0xFF;
  uint16_t moduleIo = 0x03FF;
  uint8_t station = 0x00;
};

struct Settings {
  double connectTimeout = 3.0;   // seconds
  double replyTimeout = 3.0;     // seconds, for one whole request and reply
  uint16_t monitoringTimer = 8;  // 250 ms units (2 s)
  Route route;
};

constexpr uint16_t kCmdBatchRead = 0x0401;
constexpr uint16_t kCmdBatchWrite = 0x1401;

// Two points per byte, first point in the high nibble; an odd count leaves
// the last low nibble zero.  Values must be 0 or 1 (Error otherwise).
std::vector<uint8_t> packBits(const std::vector<uint8_t>& bits);
// The first `count` points of packed data (each nibble's value as sent).
std::vector<uint8_t> unpackBits(const uint8_t* data, size_t size, size_t count);

// Whole request frames.  `count` and the bit values are range-checked
// (1..kMaxBitPoints points, the run must stay inside the device number
// field), throwing Error.
std::vector<uint8_t> encodeReadBits(Frame frame, Series series, const Settings& s,
                                    uint16_t serial, const Device& head, size_t count);
std::vector<uint8_t> encodeWriteBits(Frame frame, Series series, const Settings& s,
                                     uint16_t serial, const Device& head,
                                     const std::vector<uint8_t>& bits);

// Reply header: bytes before the end code.
constexpr size_t headerSize(Frame f) { return f == Frame::E4 ? 13 : 9; }
// Declared reply length (end code and data) can never exceed this.
constexpr size_t kMaxReplyLength = 2 + kMaxBitPoints / 2;

struct ReplyHeader {
  uint16_t serial = 0;  // 4E only
  size_t length = 0;    // bytes that follow the header (end code included)
};
// Checks the subheader and the declared length (2..kMaxReplyLength);
// throws Error.  `p` holds headerSize(frame) bytes.
ReplyHeader decodeReplyHeader(Frame frame, const uint8_t* p);

// Body of a reply (end code and what follows): returns the data after a
// zero end code, throws Error naming a non-zero end code.
std::vector<uint8_t> decodeReplyBody(const uint8_t* p, size_t length);

// One connection to a PLC.  Thread-safe: one request and its reply are kept
// together on the connection; isConnected never blocks.  Blocking calls
// must be made without the interpreter lock held.
class Client {
 public:
  // 4E clients take the default series (Q).  Throws Error for an unknown
  // PLC type.
  Client(Frame frame, const std::string& plcType, const Settings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Frame frame() const { return frame_; }
  Series series() const { return series_; }

  // IPv4 TCP connection within the connect time-out; throws Error.
  void connect(const std::string& host, long long port);
  void close();
  bool isConnected() const { return connected_.load(); }

  // Batch read of `count` points in bit units from `headDevice` on.
  std::vector<uint8_t> readBits(const std::string& headDevice, long long count);
  // Batch write of one point per value from `headDevice` on.
  void writeBits(const std::string& headDevice, const std::vector<uint8_t>& bits);

 private:
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request, uint16_t serial);
  void dropLocked();  // close the socket; caller holds io_

  Frame frame_;
  Series series_;
  Settings settings_;
  std::mutex io_;  // one request/reply at a time; guards fd_ and serial_
  int fd_ = -1;
  uint16_t serial_ = 0;
  std::atomic<bool> connected_{false};
};

}  // namespace mc
