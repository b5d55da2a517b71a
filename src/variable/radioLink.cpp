// radioLink: the BLE GATT communication variable.
#include "radioLink_link.hpp"

namespace py = pybind11;
using qor::radio::RadioLink;

// Support and this module's host reference are set up before RadioLink is registered; the link
// code reaches that host reference through host().
PYBIND11_MODULE(radioLink, m) {
  qor::initSupport();
  qor::radio::host().init(m);
  py::class_<RadioLink>(m, "RadioLink", qor::gcSupport<RadioLink>())
      .def(py::init([](py::object eventCallback, py::object name) {
             // The name defaults to None, and the callback is kept as given.
             return std::make_unique<RadioLink>(std::move(eventCallback), std::move(name));
           }),
           py::arg("eventCallback"), py::arg("name") = py::none())
      .def_readwrite("name", &RadioLink::name)
      .def("connect",
           [](py::object self, py::object macAddr, py::object serviceUUID,
              py::object characteristicUUID, py::object descriptorUUID) {
             // Methods take self as a Python object so they can hand it on: connect passes it to
             // the link thread, whose arguments keep the link alive until that thread ends.
             self.cast<RadioLink&>().connect(self, std::move(macAddr), std::move(serviceUUID),
                                             std::move(characteristicUUID),
                                             std::move(descriptorUUID));
           },
           py::arg("macAddr"), py::arg("serviceUUID"), py::arg("characteristicUUID"),
           py::arg("descriptorUUID"))
      .def("write",
           [](py::object self, py::object msg) {
             // Returns false when there is no client yet, or when a Python error other than an
             // exit request occurred.
             return self.cast<RadioLink&>().write(self, std::move(msg));
           },
           py::arg("msg"))
      .def("reWrite", [](py::object self) { self.cast<RadioLink&>().reWrite(self); })
      .def("read", [](py::object self) { return self.cast<RadioLink&>().read(self); })
      .def("clearReadPacket", [](RadioLink& link) { link.clearReadPacket(); })
      .def("isConnected", [](const RadioLink& link) { return link.isConnected(); });
}
