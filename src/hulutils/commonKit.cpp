// commonKit: class-level operations shared by several modules: JSON text and
// files, link type names, byte-to-hex texts, the ready-made link event handler
// and system termination.
#include <qor_support.hpp>

#include <cstdio>

namespace py = pybind11;
using qor::Kind;

namespace {

qor::HostRef g_host;

// Writes the report of a caught error (kind, message, chain of calls) to
// sys.stderr, as traceback.print_exc() does.
void reportToStderr(py::error_already_set& e) {
  py::object trace = e.trace() ? e.trace() : py::none();
  py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
}

// Runs convert(); any error but the exit request is reported (log line, then
// the error report) and gives None.  A failure of the log call goes to the caller.
template <class F>
py::object caught(const char* logLine, F convert) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
    g_host.logPrint(std::string(logLine));
    reportToStderr(e);
    return py::none();
  }
}

// A decoded JSON value must be an object, or null (None).
py::object objectOrNone(py::object v) {
  qor::checkValue(v, Kind::Dict);
  return v;
}

py::object loadJsonFile(py::object filePath) {
  qor::checkArg(filePath, Kind::Str, "filePath");
  py::object json = py::module_::import("json");
  py::object file = py::module_::import("io").attr("open")(filePath);  // default encoding
  try {
    py::object v = objectOrNone(json.attr("load")(file));
    file.attr("close")();
    return v;
  } catch (py::error_already_set&) {
    file.attr("close")();
    throw;
  }
}

py::object strToJson(py::object data) {
  qor::checkArg(data, Kind::Str, "data");
  return caught("error in CommonKit.strToJson()", [&] {
    return objectOrNone(py::module_::import("json").attr("loads")(data));
  });
}

py::object jsonToStr(py::object data) {
  qor::checkArg(data, Kind::Dict, "data");
  return caught("error in CommonKit.jsonToStr()",
                [&] { return py::module_::import("json").attr("dumps")(data); });
}

// The six link classes, each from its module under `variable`; all are
// loaded before the first comparison.
py::object getCommVarTypeStr(py::object commVarType) {
  qor::checkArg(commVarType, Kind::Type, "commVarType");
  struct Link {
    const char* module;
    const char* cls;
    py::object type;
  } links[] = {{"variable.socketLink", "SocketLink", {}},
               {"variable.radioLink", "RadioLink", {}},
               {"variable.ladderLink", "LadderLink", {}},
               {"variable.registerLink", "RegisterLink", {}},
               {"variable.brokerLink", "BrokerLink", {}},
               {"variable.stepperLink", "StepperLink", {}}};
  for (Link& l : links) l.type = g_host.cls(l.module, l.cls);
  // comparison order: SocketLink, BrokerLink, RadioLink, LadderLink, RegisterLink, StepperLink
  for (int i : {0, 4, 1, 2, 3, 5})
    if (commVarType.is(links[i].type)) return py::str(links[i].cls);
  return py::none();
}

py::list convertBytesToStrList(py::object data) {
  qor::checkArg(data, Kind::ByteArray, "data");
  std::string bytes(PyByteArray_AS_STRING(data.ptr()), PyByteArray_GET_SIZE(data.ptr()));
  py::list out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out.append(py::str(hex, 2));
  }
  return out;
}

[[noreturn]] void terminateSystem() {
  g_host.setFlag("isRunningZANProgram", false);
  qor::raiseExitRequest();
}

// "<class name>" or "<class name> (<name>)" for a link with a true `name`,
// as a Python text (a host text goes into the line as it is).
py::str linkText(py::handle link) {
  py::str text(py::type::handle_of(link).attr("__name__"));
  PyObject* name = PyObject_GetAttrString(link.ptr(), "name");
  if (!name) {
    py::error_already_set e;  // a failed lookup counts as no name
    if (qor::isExitRequest(e)) throw e;
    return text;
  }
  py::object value = py::reinterpret_steal<py::object>(name);
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) return text;
  PyObject* full = PyUnicode_FromFormat("%S (%S)", text.ptr(), value.ptr());
  if (!full) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(full);
}

py::object commVarEventCallback(py::object eventId, py::object data) {
  qor::checkArg(eventId, Kind::Int, "eventId");
  py::str text = linkText(data);
  auto is = [&](const char* member) {
    int r = PyObject_RichCompareBool(eventId.ptr(), g_host.event(member).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  auto logLine = [&](const char* suffix) {
    PyObject* line = PyUnicode_Concat(text.ptr(), py::str(suffix).ptr());
    if (!line) throw py::error_already_set();
    g_host.logPrint(py::reinterpret_steal<py::object>(line));
  };
  if (is("COMM_VAR_DISCONNECTED")) {
    logLine(" 통신 끊어짐");
    terminateSystem();
  }
  if (is("COMM_VAR_FAILED_TO_CONNECT")) {
    logLine(" 통신 연결 실패");
    terminateSystem();
  }
  return py::none();
}

struct CommonKit {};

}  // namespace

PYBIND11_MODULE(commonKit, m) {
  qor::initSupport();
  g_host.init(m);

  py::class_<CommonKit>(m, "CommonKit")
      .def_static("loadJsonFile", &loadJsonFile, py::arg("filePath"))
      .def_static("strToJson", &strToJson, py::arg("data"))
      .def_static("jsonToStr", &jsonToStr, py::arg("data"))
      .def_static("getCommVarTypeStr", &getCommVarTypeStr, py::arg("commVarType"))
      .def_static("convertBytesToStrList", &convertBytesToStrList, py::arg("data"))
      .def_static("commVarEventCallback", &commVarEventCallback, py::arg("eventId"),
                  py::arg("data"))
      .def_static("terminateSystem", [] { terminateSystem(); });
}
