// The BLE GATT client layer of RadioLink: a small interface of our own, so
// that the link does not depend on one platform's BLE stack.
//
// Every call here blocks and touches no Python: the link thread makes them
// with the interpreter lock released.  A stack and its clients belong to the
// one thread that made them; only ClientState is shared with other threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qor::radio {

// A failure of the BLE stack or the device; what() is the message.
class BleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The part of a client that other threads may look at: the connected state
// is kept up to date by the client itself, so reading it never waits.
struct ClientState {
  std::atomic<bool> connected{false};
};

// Called with the value of each notification (possibly empty), on the thread
// that owns the stack, while it pauses.
using NotifyHandler = std::function<void(std::string value)>;

// A client for one device address.  Characteristics are named by their UUID
// in the canonical lower-case 8-4-4-4-12 form.
class BleClient {
 public:
  BleClient() : state_(std::make_shared<ClientState>()) {}
  virtual ~BleClient() = default;
  BleClient(const BleClient&) = delete;
  BleClient& operator=(const BleClient&) = delete;

  // Finds the device and connects, within the client's time-out.
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void startNotify(const std::string& characteristic, NotifyHandler handler) = 0;
  virtual void stopNotify(const std::string& characteristic) = 0;
  // A write with response: returns once the device has answered.
  virtual void writeWithResponse(const std::string& characteristic, const std::string& value) = 0;

  bool isConnected() const { return state_->connected.load(); }
  std::shared_ptr<ClientState> state() const { return state_; }

 protected:
  void setConnected(bool on) { state_->connected.store(on); }

 private:
  std::shared_ptr<ClientState> state_;
};

// One thread's BLE stack: makes clients and delivers their events.
class BleStack {
 public:
  virtual ~BleStack() = default;
  virtual std::unique_ptr<BleClient> makeClient(const std::string& address,
                                                double timeoutSeconds) = 0;
  // Waits `seconds`, delivering notifications and state changes meanwhile.
  virtual void pause(double seconds) = 0;
};

// The stack over BlueZ's D-Bus interface on the system bus (the bus that
// DBUS_SYSTEM_BUS_ADDRESS names, if set).
std::unique_ptr<BleStack> makeBluezStack();

// A UUID text in one of its standard forms (hyphens anywhere, optional braces
// or "urn:uuid:" prefix, 32 hex digits) to the canonical form; false when the
// text does not parse.
bool canonicalUuid(const std::string& text, std::string& canonical);

// Hex text to bytes: two digits per byte, either case, ASCII white space
// between bytes; false when the text does not decode.
bool decodeHex(const std::string& text, std::string& bytes);

}  // namespace qor::radio
