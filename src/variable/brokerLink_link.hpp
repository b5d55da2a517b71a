// BrokerLink: the MQTT broker communication variable (TLS, user and
// password), with a network thread per successful connection and a store of
// received messages.
#pragma once

#include <qor_support.hpp>

#include <atomic>
#include <deque>
#include <memory>

#include "brokerLink_client.hpp"
#include "brokerLink_message.hpp"

namespace qor::brokerlink {

namespace py = pybind11;

HostRef& host();

class BrokerLink {
 public:
  explicit BrokerLink(py::object eventCallback);
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  void connect(py::handle self, py::object addr, py::object port, py::object userId,
               py::object userPW, py::object topics) {
    connect(self, std::move(addr), std::move(port), std::move(userId), std::move(userPW),
            std::move(topics), closings_.load());
  }
  void disconnect();
  bool isConnected() const;
  bool write(py::object topic, py::object msg);
  py::object read() { return store_.takeLatest(); }
  py::object readFirstPacket() { return store_.takeFirst(); }
  void clearReadPacket() { store_.clear(); }

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  // Consecutive refused connections after which reconnecting stops.
  static constexpr int kRefusalLimit = 5;

 private:
  // connect, given up as soon as the link is closed (disconnect) after
  // `closings` was read: a link closed by its owner does not connect again.
  void connect(py::handle self, py::object addr, py::object port, py::object userId,
               py::object userPW, py::object topics, unsigned closings);
  // The network thread of one client: runs its loop until the connection
  // ends (or, once the link is gone, closes it), and does the link's work
  // for what the loop saw.  Holds the link only weakly.
  static void runNetwork(const std::shared_ptr<Client>& client, py::handle weakLink);
  void startNetwork(py::handle self, const std::shared_ptr<Client>& client);
  void dispatch(py::handle self, const std::shared_ptr<Client>& client,
                std::deque<Happening>& happenings);
  bool isCurrent(const std::shared_ptr<Client>& client) const;

  void onConnect(const std::shared_ptr<Client>& client, int rc);
  void onDisconnect(py::handle self, const std::shared_ptr<Client>& client);
  void onMessage(const Happening& h);
  static void close(const std::shared_ptr<Client>& client);

  py::object eventCallback_;
  // connection parameters, None until the first connect; topics_ is the
  // caller's list itself
  py::object addr_, port_, userId_, userPW_, topics_;
  qor::SharedSlot<Client> client_;
  MessageStore store_;
  int refusals_ = 0;  // refused connections in a row (network threads, with the GIL)
  std::atomic<unsigned> closings_{0};  // how often disconnect() was called
};

}  // namespace qor::brokerlink
