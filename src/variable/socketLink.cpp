// socketLink: the TCP/IP client communication variable.
#include "socketLink_link.hpp"

namespace py = pybind11;
using qor::socklink::SocketLink;

PYBIND11_MODULE(socketLink, m) {
  qor::initSupport();
  qor::socklink::host().init(m);
  py::class_<SocketLink>(m, "SocketLink", qor::gcSupport<SocketLink>())
      .def(py::init([](py::object eventCallback, py::object name) {
             return std::make_unique<SocketLink>(std::move(eventCallback), std::move(name));
           }),
           py::arg("eventCallback"), py::arg("name") = py::none())
      .def_readwrite("name", &SocketLink::name)
      .def("connect",
           [](py::object self, py::object addr, py::object port) {
             self.cast<SocketLink&>().connect(self, std::move(addr), std::move(port));
           },
           py::arg("addr"), py::arg("port"))
      .def("reconnect", [](py::object self) { return self.cast<SocketLink&>().reconnect(self); })
      .def("write",
           [](py::object self, py::object writeData, py::object writeType, py::object retryCount) {
             return self.cast<SocketLink&>().write(self, std::move(writeData),
                                                   std::move(writeType), std::move(retryCount));
           },
           py::arg("writeData"), py::arg("writeType") = 0, py::arg("retryCount") = 0)
      .def("read",
           [](py::object self, py::object recvSize) {
             return self.cast<SocketLink&>().read(self, std::move(recvSize));
           },
           py::arg("recvSize") = 4096);
}
