// RadioLink: the communication variable for one GATT characteristic of one
// BLE device.
//
// A link thread of its own (one per connect) owns the BLE stack and the
// device: it connects, starts notifications, sends the pending packet every
// 0.1 s while a program runs, reconnects after failures and disconnects at the
// end.  Callers only fill and read the slots below, never waiting for the
// radio; each slot is guarded by a small C++ mutex that is never held while
// Python runs.
#pragma once

#include "radioLink_ble.hpp"

#include <qor_support.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qor::radio {

namespace py = pybind11;

HostRef& host();

class RadioLink {
 public:
  RadioLink(py::object eventCallback, py::object name);
  ~RadioLink();
  RadioLink(const RadioLink&) = delete;
  RadioLink& operator=(const RadioLink&) = delete;

  // Caller operations.
  void connect(py::handle self, py::object macAddr, py::object serviceUUID,
               py::object characteristicUUID, py::object descriptorUUID);
  bool write(py::handle self, py::object msg);
  void reWrite(py::handle self);
  py::object read(py::handle self);
  void clearReadPacket();
  bool isConnected() const;

  // The body of the link thread (with the interpreter lock held).
  void runLinkThread(py::handle self, py::object macAddr, py::object serviceUUID,
                     py::object characteristicUUID, py::object descriptorUUID);

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  py::object name;

 private:
  friend class LinkRun;

  // The client as callers see it (none, or its connected state).
  std::shared_ptr<ClientState> client() const { return client_.get(); }
  void setClient(std::shared_ptr<ClientState> state) { client_.exchange(std::move(state)); }

  // Pending outgoing packet: the text and the number of its put, so that the
  // link thread empties the slot only if no newer packet came meanwhile.
  bool takePending(py::object& packet, std::uint64_t& put);
  void sent(const py::object& packet, std::uint64_t put);
  void dropPending(std::uint64_t put);
  py::object previous();
  void keepReceived(std::string value);
  // Event COMM_VAR_DISCONNECTED and the line, while a program runs and a
  // callback is set.
  void reportDisconnected(py::handle self, const char* line);

  py::object eventCallback_;
  SharedSlot<ClientState> client_;
  std::atomic<bool> isConnected_{false};

  mutable std::mutex packetMutex_;  // guards the three fields below
  py::object writePacket_;
  std::uint64_t writePuts_ = 0;
  py::object prevWritePacket_;

  std::mutex readMutex_;
  std::optional<std::string> readPacket_;
};

}  // namespace qor::radio
