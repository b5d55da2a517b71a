// registerLink: the Modbus TCP client communication variable and the
// process-wide lock that serialises every Modbus request.
#include "registerLink_link.hpp"

namespace py = pybind11;
using qor::reglink::RegisterLink;

// Support and the host come first. const.modbusFuncCode is preloaded for matchFunc, and the
// request lock is stored as modbus_lock before the class is registered.
PYBIND11_MODULE(registerLink, m) {
  qor::initSupport();
  qor::reglink::host().init(m);
  qor::reglink::host().preload({"const.modbusFuncCode"});
  qor::reglink::initModbusLock(m);
  py::class_<RegisterLink>(m, "RegisterLink", qor::gcSupport<RegisterLink>())
      .def(py::init([](py::object eventCallback, py::object name) {
             return std::make_unique<RegisterLink>(std::move(eventCallback), std::move(name));
           }),
           py::arg("eventCallback"), py::arg("name") = py::none())
      .def_readwrite("name", &RegisterLink::name)
      .def("connect",
           [](py::object self, py::object addr, py::object port) {
             // Each method lambda keeps self as a Python object and passes it on, because the link
             // hands it to the event callback.
             self.cast<RegisterLink&>().connect(self, std::move(addr), std::move(port));
           },
           py::arg("addr"), py::arg("port"))
      .def("write",
           [](py::object self, py::object writeFunc, py::object memoryAddr, py::object writeData) {
             // Returns a Python bool: False for a failed or refused re-open, an unknown writeFunc
             // or a failed request. Bad arguments raise instead.
             return self.cast<RegisterLink&>().write(self, std::move(writeFunc),
                                                     std::move(memoryAddr), std::move(writeData));
           },
           py::arg("writeFunc"), py::arg("memoryAddr"), py::arg("writeData"))
      .def("read",
           [](py::object self, py::object readFunc, py::object memoryAddr, py::object readSize) {
             // Returns a list of bools for coils or ints for registers. It returns None for a
             // failed re-open, an unknown readFunc or a failed request.
             return self.cast<RegisterLink&>().read(self, std::move(readFunc),
                                                    std::move(memoryAddr), std::move(readSize));
           },
           py::arg("readFunc"), py::arg("memoryAddr"), py::arg("readSize"));
}
