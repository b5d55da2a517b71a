// argSpec: one parameter or result of a system function, a name and a type name.
#include <qor_support.hpp>

namespace py = pybind11;
using qor::Kind;

namespace {

// Both members are exact texts (strings hold no references, so no GC support).
struct ArgSpec {
  py::object paramName;
  py::object paramType;
};

}  // namespace

PYBIND11_MODULE(argSpec, m) {
  qor::initSupport();
  py::class_<ArgSpec>(m, "ArgSpec")
      .def(py::init([](py::object paramName, py::object paramType) {
             qor::checkArg(paramName, Kind::Str, "paramName");
             qor::checkArg(paramType, Kind::Str, "paramType");
             return ArgSpec{std::move(paramName), std::move(paramType)};
           }),
           py::arg("paramName") = py::str(""), py::arg("paramType") = py::str(""))
      .def("setParam",
           [](ArgSpec& a, py::object name, py::object type) {
             qor::checkArg(name, Kind::Str, "name");
             qor::checkArg(type, Kind::Str, "type");
             a.paramName = std::move(name);
             a.paramType = std::move(type);
           },
           py::arg("name"), py::arg("type"))
      .def("getParamName", [](ArgSpec& a) { return a.paramName; })
      .def("getParamType", [](ArgSpec& a) { return a.paramType; });
}
