// socketLink: the TCP/IP client communication variable.
#include "socketLink_link.hpp"

namespace py = pybind11;
using qor::socklink::SocketLink;

namespace {

// write and read are called by every TCP/IP node: plain C methods.
PyObject* fastWrite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The names in positional order. The counts 3 and 1 match the docstring below, where writeData
  // is required and the other two are optional.
  static const char* const names[] = {"writeData", "writeType", "retryCount"};
  PyObject* in[3];
  if (!qor::bindArgs("write", names, 3, 1, args, nargs, kwnames, in)) return nullptr;
  SocketLink* link = qor::instanceOf<SocketLink>(self);
  // Returning nullptr from a C method tells Python that an exception is set.
  if (!link) return nullptr;
  return qor::guarded([&] {
    // An omitted writeType or retryCount becomes int 0, the defaults the docstring shows.
    auto arg = [](PyObject* given) {
      return given ? py::reinterpret_borrow<py::object>(given) : py::int_(0);
    };
    return link->write(self, py::reinterpret_borrow<py::object>(in[0]), arg(in[1]), arg(in[2]));
  });
}

PyObject* fastRead(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"recvSize"};
  PyObject* in[1];
  if (!qor::bindArgs("read", names, 1, 0, args, nargs, kwnames, in)) return nullptr;
  SocketLink* link = qor::instanceOf<SocketLink>(self);
  if (!link) return nullptr;
  return qor::guarded([&] {
    // An omitted recvSize becomes SocketLink::kDefaultRecvSize.
    return link->read(self, in[0] ? py::reinterpret_borrow<py::object>(in[0])
                                  : py::int_(SocketLink::kDefaultRecvSize));
  });
}

// METH_FASTCALL | METH_KEYWORDS: stored as a PyCFunction, called with its own signature
PyMethodDef kWrite = {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastWrite)),
                      METH_FASTCALL | METH_KEYWORDS,
                      "write($self, /, writeData, writeType=0, retryCount=0)\n--\n\n"};
// The cast through a plain function pointer stores the fastcall function in the PyCFunction slot.
// Python calls it with the signature chosen by the flags. The "name(...)\n--\n\n" docstring head
// becomes the method's __text_signature__.
PyMethodDef kRead = {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastRead)),
                     METH_FASTCALL | METH_KEYWORDS, "read($self, /, recvSize=4096)\n--\n\n"};

}  // namespace

// Host init comes before the class, and the fast write and read are attached after the pybind11
// methods.
PYBIND11_MODULE(socketLink, m) {
  qor::initSupport();
  qor::socklink::host().init(m);
  py::class_<SocketLink> cls(m, "SocketLink", qor::gcSupport<SocketLink>());
  cls.def(py::init([](py::object eventCallback, py::object name) {
            return std::make_unique<SocketLink>(std::move(eventCallback), std::move(name));
          }),
          py::arg("eventCallback"), py::arg("name") = py::none())
      .def_readwrite("name", &SocketLink::name)
      .def("connect",
           [](py::object self, py::object addr, py::object port) {
             self.cast<SocketLink&>().connect(self, std::move(addr), std::move(port));
           },
           py::arg("addr"), py::arg("port"))
      .def("reconnect", [](py::object self) { return self.cast<SocketLink&>().reconnect(self); });
  // write and read come from the PyMethodDef tables above instead of def, so each call skips
  // pybind11's overload dispatch.
  qor::addFastMethod(cls, &kWrite);
  qor::addFastMethod(cls, &kRead);
}
