// RegisterLink: the Modbus TCP client communication variable.
#pragma once

#include <qor_support.hpp>

#include <memory>
#include <mutex>

#include "registerLink_client.hpp"

namespace qor::reglink {

namespace py = pybind11;
using modbusclient::Client;

HostRef& host();
// Make the process-wide request lock and store it as `modbus_lock` on the
// module (called once from the module's init).
void initModbusLock(py::module_& m);

class RegisterLink {
 public:
  RegisterLink(py::object eventCallback, py::object name);
  ~RegisterLink();
  RegisterLink(const RegisterLink&) = delete;
  RegisterLink& operator=(const RegisterLink&) = delete;

  void connect(py::handle self, py::object addr, py::object port);
  py::object write(py::handle self, py::object writeFunc, py::object memoryAddr,
                   py::object writeData);
  py::object read(py::handle self, py::object readFunc, py::object memoryAddr,
                  py::object readSize);

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  py::object name;

 private:
  std::shared_ptr<Client> current() { return client_.get(); }
  void setCurrent(std::shared_ptr<Client> client) { client_.exchange(std::move(client)); }
  // The client for a request, under the request lock, after the re-open
  // rule; null when a re-open was needed and failed (the event has been
  // fired).  Raises AttributeError when the link has no client.
  std::shared_ptr<Client> readyClient(py::handle self, bool logReopen);

  py::object eventCallback_;
  qor::SharedSlot<Client> client_;
};

}  // namespace qor::reglink
