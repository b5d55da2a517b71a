// SocketLink: the TCP/IP client communication variable.
#pragma once

#include <qor_support.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace qor::socklink {

namespace py = pybind11;

HostRef& host();

// One connected socket.  Every operation holds its own reference while it
// uses the descriptor, so a reconnect or the link's end never closes a socket
// under another thread; the descriptor is closed when the last holder lets go.
struct Conn {
  explicit Conn(int fd) : fd(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  std::mutex pendingMutex;
  // The start of a UTF-8 character whose remaining bytes have not arrived
  // yet; put in front of the next receive.
  std::string pending;
};

class SocketLink {
 public:
  SocketLink(py::object eventCallback, py::object name);
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  void connect(py::handle self, py::object addr, py::object port);
  bool reconnect(py::handle self);
  py::object write(py::handle self, py::object writeData, py::object writeType,
                   py::object retryCount);
  py::object read(py::handle self, py::object recvSize);

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  py::object name;

  static constexpr long kDefaultRecvSize = 4096;  // read's recvSize

 private:
  std::shared_ptr<Conn> current() { return conn_.get(); }
  void setCurrent(std::shared_ptr<Conn> conn) { conn_.exchange(std::move(conn)); }
  void disconnect();
  void logPrint(py::handle text) const;

  py::object eventCallback_;
  py::object serverAddr_;  // None until the first connect
  py::object serverPort_;
  qor::SharedSlot<Conn> conn_;
};

}  // namespace qor::socklink
