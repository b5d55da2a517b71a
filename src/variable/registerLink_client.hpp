// A Modbus TCP client connection on libmodbus.  No Python in here: callers
// run every call that touches the network with the GIL released.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct _modbus;

namespace qor::modbusclient {

// The client's last-error codes, as the link's log lines show them.
enum LastError : int {
  kNoError = 0,
  kResolveError = 1,
  kConnectError = 2,
  kSendError = 3,
  kRecvError = 4,
  kTimeoutError = 5,
  kFrameError = 6,
  kExceptError = 7,
  kSockCloseError = 9,
};

// One client: host, port, unit id 1, 0.5 s for opening and for each answer,
// never opened by a request.  Closed and freed when destroyed.  Its calls are
// serialised: a connect may open a client while a request of another thread
// is about to use it.
class Client {
 public:
  // Throws std::invalid_argument / std::runtime_error when libmodbus refuses
  // the settings.
  Client(const std::string& host, int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // (Re)open the connection; false on failure (lastError() tells why).
  bool open();
  // True while the connection is open: not closed by us, not closed by the
  // peer.  A connection found closed by the peer is closed here too.
  bool isOpen();
  int lastError();

  // Requests: false on failure.  A failure on the connection itself (time-out,
  // send or receive error, a reply that does not fit) closes it; a Modbus
  // exception reply leaves it open.
  bool writeRegisters(int addr, const std::vector<std::uint16_t>& values);
  bool writeCoils(int addr, const std::vector<std::uint8_t>& values);
  bool writeRegister(int addr, std::uint16_t value);
  bool writeCoil(int addr, bool on);
  bool readHoldingRegisters(int addr, int count, std::vector<std::uint16_t>& out);
  bool readInputRegisters(int addr, int count, std::vector<std::uint16_t>& out);
  bool readCoils(int addr, int count, std::vector<std::uint8_t>& out);

 private:
  bool done(int rc);
  void close();

  std::mutex mutex_;  // held for each call; never while calling Python
  _modbus* ctx_;
  std::string host_, service_;
  int lastError_ = kNoError;
};

}  // namespace qor::modbusclient
