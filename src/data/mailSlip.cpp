// mailSlip: the message put on the host's main queue.
#include <qor_support.hpp>

namespace py = pybind11;
using qor::Kind;

namespace {

// Only data is visited by the collector, because id is a text and holds no references. gcClear
// leaves data as a null object, and getData then hands out a new empty dict instead of the null
// value.
struct MailSlip {
  py::object id;    // text
  py::object data;  // dict, held as passed in

  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(data.ptr());
    return 0;
  }
  void gcClear() { data = py::object(); }
};

}  // namespace

PYBIND11_MODULE(mailSlip, m) {
  qor::initSupport();
  // gcSupport is passed so that Python's collector can reach the dict held in data.
  py::class_<MailSlip> cls(m, "MailSlip", qor::gcSupport<MailSlip>());
  cls.attr("RECEIVE_ZAN_DATA") = "RECEIVE_ZAN_DATA";
  cls.attr("CLOSED_ZAN_SERVER") = "CLOSED_ZAN_SERVER";
  cls.attr("ERR_COMM_VAR_CONNECTION") = "ERR_COMM_VAR_CONNECTION";
  // The id is tested before the default is filled in, so a wrong id is reported first. An omitted
  // data becomes a new dict for each slip.
  cls.def(py::init([](py::object id, py::object data) {
            qor::checkArg(id, Kind::Str, "id");
            // a new empty object for every message made without data
            if (qor::isMissing(data)) data = py::dict();
            qor::checkArg(data, Kind::Dict, "data");
            return MailSlip{std::move(id), std::move(data)};
          }),
          py::arg("id") = py::str(""), py::arg("data") = qor::missing())
      .def("setId",
           [](MailSlip& s, py::object id) {
             qor::checkArg(id, Kind::Str, "id");
             s.id = std::move(id);
           },
           py::arg("id"))
      .def("getId", [](MailSlip& s) { return s.id; })
      .def("setData",
           [](MailSlip& s, py::object data) {
             // setData has no default: it takes only a dict and stores that same object.
             qor::checkArg(data, Kind::Dict, "data");
             s.data = std::move(data);
           },
           py::arg("data"))
      .def("getData", [](MailSlip& s) { return s.data ? s.data : py::object(py::dict()); });
}
