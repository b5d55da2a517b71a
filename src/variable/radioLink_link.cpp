// RadioLink: construction, end of life, the caller operations and the
// packet slots.
#include "radioLink_link.hpp"

namespace qor::radio {

using qor::Kind;

// Allocated once and never freed, so it stays usable however static objects are torn down.
HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

// Both packet slots start as None, meaning nothing to send and nothing sent yet.
RadioLink::RadioLink(py::object eventCallback, py::object name)
    : name(std::move(name)),
      eventCallback_(std::move(eventCallback)),
      writePacket_(py::none()),
      prevWritePacket_(py::none()) {}

RadioLink::~RadioLink() {
  // The device is left as it is: the link thread, which held this object
  // until it ended, disconnects it itself.
  setClient(nullptr);
  // After setClient(nullptr), callers see no client.
  qor::logEndOfLife(host(), "RadioLink instance is deleted.");
}

void RadioLink::connect(py::handle self, py::object macAddr, py::object serviceUUID,
                        py::object characteristicUUID, py::object descriptorUUID) {
  // Arguments are checked here, before the thread starts; connect returns without waiting for the
  // radio.
  qor::checkArg(macAddr, Kind::Str, "macAddr");
  qor::checkArg(serviceUUID, Kind::Str, "serviceUUID");
  qor::checkArg(characteristicUUID, Kind::Str, "characteristicUUID");
  qor::checkArg(descriptorUUID, Kind::Str, "descriptorUUID");
  // The thread's arguments hold the link until the thread has ended.
  py::cpp_function body([](py::object link, py::object mac, py::object service, py::object ch,
                           py::object descriptor) {
    link.cast<RadioLink&>().runLinkThread(link, std::move(mac), std::move(service),
                                          std::move(ch), std::move(descriptor));
  });
  qor::startThread(body, py::make_tuple(self, macAddr, serviceUUID, characteristicUUID,
                                        descriptorUUID),
                   false);
}

// ---------------------------------------------------------------- slots

bool RadioLink::takePending(py::object& packet, std::uint64_t& put) {
  // Copies the pending packet and its put number without emptying the slot; returns false when
  // nothing is pending.
  std::lock_guard<std::mutex> lock(packetMutex_);
  if (writePacket_.is_none()) return false;
  packet = writePacket_;  // a new reference: no Python code runs
  put = writePuts_;
  return true;
}

void RadioLink::sent(const py::object& packet, std::uint64_t put) {
  // Replaced objects are moved out and released only after the lock, so no Python code runs while
  // it is held.
  py::object oldPrev, oldPending;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(packetMutex_);
    oldPrev = std::move(prevWritePacket_);
    prevWritePacket_ = packet;
    // For example, if the packet of put 5 was sent while write made put 6, the sent packet becomes
    // the previous one and put 6 stays pending.
    if (writePuts_ == put) {
      oldPending = std::move(writePacket_);
      writePacket_ = py::none();
    }
  }
}

void RadioLink::dropPending(std::uint64_t put) {
  py::object oldPending;
  {
    std::lock_guard<std::mutex> lock(packetMutex_);
    // Drops the pending packet only if no newer put arrived after it was taken.
    if (writePuts_ != put) return;
    oldPending = std::move(writePacket_);
    writePacket_ = py::none();
  }
}

py::object RadioLink::previous() {
  std::lock_guard<std::mutex> lock(packetMutex_);
  return prevWritePacket_;
}

void RadioLink::keepReceived(std::string value) {
  // Empty notifications are dropped, and a new value overwrites an unread one.
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(readMutex_);
  readPacket_ = std::move(value);
}

// ---------------------------------------------------------------- caller operations

void RadioLink::reportDisconnected(py::handle self, const char* line) {
  // the event rule, with the line written only when the event was fired
  if (!host().running() || eventCallback_.is_none()) return;
  // The line is printed only after the event has been raised.
  qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_DISCONNECTED", self);
  host().logPrint(std::string(line));
}

bool RadioLink::write(py::handle self, py::object msg) {
  qor::checkArg(msg, Kind::Str, "msg");
  try {
    std::shared_ptr<ClientState> state = client();
    // Without a client, nothing is queued and false is returned.
    if (!state) return false;
    // A dropped link is reported, but the packet is still queued.
    if (!state->connected.load()) reportDisconnected(self, "write");
    py::object replaced;
    {
      std::lock_guard<std::mutex> lock(packetMutex_);
      replaced = std::move(writePacket_);
      writePacket_ = std::move(msg);
      // Each put gets a new number, so sent and dropPending can tell it apart from the packet they
      // took.
      ++writePuts_;
    }
    return true;
  } catch (py::error_already_set& e) {
    // Exit requests pass through; any other Python error makes write return false.
    if (qor::isExitRequest(e)) throw;
    return false;
  }
}

void RadioLink::reWrite(py::handle self) {
  py::object prev = previous();
  if (prev.is_none()) return;
  // Resends the last sent packet as a new put.
  write(self, std::move(prev));
}

py::object RadioLink::read(py::handle self) {
  std::shared_ptr<ClientState> state = client();
  if (state && !state->connected.load()) reportDisconnected(self, "read");
  std::optional<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    // The swap empties the slot, so each received value is returned only once.
    taken.swap(readPacket_);
  }
  if (!taken) return py::none();
  // Returns the value as a newly made bytearray.
  PyObject* copy = PyByteArray_FromStringAndSize(taken->data(), static_cast<Py_ssize_t>(taken->size()));
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

void RadioLink::clearReadPacket() {
  std::lock_guard<std::mutex> lock(readMutex_);
  readPacket_.reset();
}

bool RadioLink::isConnected() const {
  std::shared_ptr<ClientState> state = client();
  // All three must hold: a client exists, the link's own flag is set, and the client's state is
  // connected.
  return state && isConnected_.load() && state->connected.load();
}

// ---------------------------------------------------------------- gc

int RadioLink::gcTraverse(visitproc visit, void* arg) {
  // Only the callback and the name are reported to the collector.
  Py_VISIT(eventCallback_.ptr());
  Py_VISIT(name.ptr());
  return 0;
}

void RadioLink::gcClear() {
  eventCallback_ = py::none();
  name = py::none();
}

}  // namespace qor::radio
