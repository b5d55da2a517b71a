// routineSpec: one system function of the catalogue, its name and the lists
// of its parameters and results (ArgSpec records).  The lists are the
// caller's own objects, shared, never copied.
#include <qor_support.hpp>

namespace py = pybind11;
using qor::Kind;

namespace {

struct RoutineSpec {
  py::object funcName;    // text
  py::object paramList;   // list, shared with the caller
  py::object returnList;  // list, shared with the caller

  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(paramList.ptr());
    Py_VISIT(returnList.ptr());
    return 0;
  }
  void gcClear() {
    paramList = py::list();
    returnList = py::list();
  }
};

void append(const py::object& list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// [{"name": ..., "type": ...}, ...] read through the elements' getters.  The
// length is taken once; a list that shrinks meanwhile fails at the missing index.
py::list describe(const py::object& list) {
  py::list out;
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_GetItem(list.ptr(), i);
    if (!e) throw py::error_already_set();
    py::object element = py::reinterpret_steal<py::object>(e);
    py::dict entry;
    entry["name"] = element.attr("getParamName")();
    entry["type"] = element.attr("getParamType")();
    out.append(entry);
  }
  return out;
}

// getFuncName is called for every catalogue entry at each CALLFUNC node: a
// plain C method, without pybind11's argument dispatch.
PyObject* fastGetFuncName(PyObject* self, PyObject*) {
  RoutineSpec* r = qor::instanceOf<RoutineSpec>(self);
  if (!r) return nullptr;
  return py::object(r->funcName).release().ptr();
}

PyMethodDef kGetFuncName = {"getFuncName", fastGetFuncName, METH_NOARGS, "The function name."};

}  // namespace

PYBIND11_MODULE(routineSpec, m) {
  qor::initSupport();
  qor::HostRef host;
  host.init(m);
  host.preload({"data.argSpec"});

  py::class_<RoutineSpec> cls(m, "RoutineSpec", qor::gcSupport<RoutineSpec>());
  cls.def(py::init([](py::object funcName, py::object paramList, py::object returnList) {
             qor::checkArg(funcName, Kind::Str, "funcName");
             qor::checkArg(paramList, Kind::List, "paramList");
             qor::checkArg(returnList, Kind::List, "returnList");
             return RoutineSpec{std::move(funcName), std::move(paramList),
                                std::move(returnList)};
           }),
           py::arg("funcName"), py::arg("paramList"), py::arg("returnList"))
      .def("parse",
           [](RoutineSpec&, py::object jsonData) { qor::checkArg(jsonData, Kind::Str, "jsonData"); },
           py::arg("jsonData"))
      .def("setFuncName",
           [](RoutineSpec& r, py::object name) {
             qor::checkArg(name, Kind::Str, "name");
             r.funcName = std::move(name);
           },
           py::arg("name"))
      .def("addParamData", [](RoutineSpec& r, py::object param) { append(r.paramList, param); },
           py::arg("param"))
      .def("getParamDataList", [](RoutineSpec& r) { return r.paramList; })
      .def("addReturnData", [](RoutineSpec& r, py::object param) { append(r.returnList, param); },
           py::arg("param"))
      .def("getReturnDataList", [](RoutineSpec& r) { return r.returnList; })
      .def("toJson", [](RoutineSpec& r) {
        py::dict out;
        out["funcName"] = r.funcName;
        out["paramList"] = describe(r.paramList);
        out["returnList"] = describe(r.returnList);
        return out;
      });
  qor::addFastMethod(cls, &kGetFuncName);
}
