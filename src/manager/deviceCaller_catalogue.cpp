// The system-function catalogue: 30 RoutineSpec entries built from the
// host's SysFuncName, SysFuncKeyword and ProgramVarType members.
#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

// Holds member names, not values; they are resolved against the host's constant classes each time
// the catalogue is built.
struct Arg {
  const char* keyword;  // SysFuncKeyword member
  const char* type;     // ProgramVarType member
};

// The initializer_list backing arrays live as long as the static kCatalogue, so these pointers
// stay valid for the whole program.
struct Entry {
  const char* name;  // SysFuncName member
  std::initializer_list<Arg> params;
  std::initializer_list<Arg> results;
};

// Argument descriptions shared by several entries.
constexpr Arg SOCKET{"SOCKET_LINK", "TYPE_TCP_IP"};
constexpr Arg DEVICE{"DEVICE", "TYPE_BLE"};
constexpr Arg STEPPER{"STEPPER_LINK", "TYPE_FASTECH_MOTOR"};

// Entry order is the order of the list getSysFuncList returns.
const Entry kCatalogue[] = {
    {"FR_CONNECT", {{"ADDRESS", "TYPE_STR"}}, {}},
    {"FR_STOP_MOTION", {}, {}},
    {"FR_READ", {}, {{"DATA", "TYPE_FLOAT_ARRAY"}}},
    {"SEND_FR_MODBUS_CMD",
     {{"ROBOT_COMM", "TYPE_MODBUS_TCP"},
      {"CMD_MEMORY_ADDRESS", "TYPE_INT"},
      {"COMMAND", "TYPE_INT"},
      {"FEEDBACK_MEMORY_ADDRESS", "TYPE_INT"},
      {"START_FEEDBACK", "TYPE_INT"},
      {"FIN_FEEDBACK", "TYPE_INT"}},
     {}},
    {"RUN_KELT_COMM", {{"ADDRESS", "TYPE_STR"}, {"PORT", "TYPE_INT"}}, {}},
    {"GET_KELT_COLLISION", {}, {{"COLLISION", "TYPE_INT"}}},
    {"DH_GRIPPER_INIT", {SOCKET}, {}},
    {"DH_GRIPPER_HOLD", {SOCKET}, {}},
    {"DH_GRIPPER_RELEASE", {SOCKET}, {}},
    {"JODELL_GRIPPER_INIT", {SOCKET}, {}},
    {"JODELL_GRIPPER_HOLD", {SOCKET}, {}},
    {"JODELL_GRIPPER_RELEASE", {SOCKET}, {}},
    {"BREW_DELONGHI_ESPRESSO", {DEVICE}, {}},
    {"BREW_DELONGHI_AMERICANO", {DEVICE}, {}},
    {"WAKE_UP_DELONGHI", {DEVICE}, {}},
    {"GET_DELONGHI_STATE_CODE", {DEVICE}, {{"STATE_CODE", "TYPE_INT"}}},
    {"IS_DELONGHI_IDLE", {DEVICE}, {{"RESULT", "TYPE_BOOL"}}},
    {"RUN_OXA_COMM", {{"STORE_ID", "TYPE_INT"}, {"PRINTER_ID", "TYPE_INT"}}, {}},
    {"GET_OXA_ORDER",
     {},
     {{"ORDER_ID", "TYPE_INT"}, {"ORDER_NUM", "TYPE_INT"}, {"ORDER_MENU_LIST", "TYPE_INT_ARRAY"}}},
    {"SET_OXA_ORDER_DONE", {{"ORDER_ID", "TYPE_INT"}}, {}},
    {"SEND_PRINT_DATA", {{"ORDER_ID", "TYPE_INT"}, {"ORDER_MENU", "TYPE_INT"}}, {}},
    {"SEND_PRINT_START", {{"ORDER_ID", "TYPE_INT"}}, {}},
    {"GET_PRINT_STATE", {}, {{"PRINTER_STATE", "TYPE_STR"}}},
    {"ORDER_UI_SENDDATA", {SOCKET, {"TRAY_ID", "TYPE_STR"}, {"ORDER_ID", "TYPE_INT"}}, {}},
    {"FASTECH_SERVO_ON", {STEPPER}, {}},
    {"FASTECH_SERVO_OFF", {STEPPER}, {}},
    {"FASTECH_MOVE_VELOCITY", {STEPPER, {"VELOCITY", "TYPE_INT"}, {"DIRECTION", "TYPE_INT"}}, {}},
    {"FASTECH_MOVE_STOP", {STEPPER}, {}},
    {"FASTECH_MOVE_ORG", {STEPPER}, {}},
    {"FASTECH_GET_SIGNAL", {STEPPER, {"SIGNAL_INDEX", "TYPE_INT"}}, {{"STATE_CODE", "TYPE_INT"}}},
};

// Adding or removing an entry fails to compile until this count is updated.
static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == 30, "30 system functions");

// A member of a host constant class; a missing one gives None, which the
// record being made refuses with the type error that names its argument.
py::object memberOrNone(const py::object& cls, const char* name) {
  // A missing member yields None instead of AttributeError.
  return py::getattr(cls, name, py::none());
}

}  // namespace

// Sets the two fields the other methods expect to exist: an empty catalogue list and abort_flag
// cleared.
void initVar(py::handle self) {
  self.attr(kSysFuncList) = py::list();
  self.attr("abort_flag") = py::bool_(false);
}

void initSystemFuncList(py::handle self) {
  py::object names = host().cls("const.sysFuncName", "SysFuncName");
  py::object keywords = host().cls("const.sysFuncKeyword", "SysFuncKeyword");
  py::object types = host().cls("const.programVarType", "ProgramVarType");
  py::object routineSpec = host().cls("data.routineSpec", "RoutineSpec");
  py::object argSpec = host().cls("data.argSpec", "ArgSpec");

  // A fresh list on each call, so rebuilding never duplicates entries.
  self.attr(kSysFuncList) = py::list();
  // Builds one ArgSpec(keyword, type) per Arg. For example, FR_READ gives empty params and results
  // [ArgSpec(DATA, TYPE_FLOAT_ARRAY)].
  auto describe = [&](std::initializer_list<Arg> args) {
    py::list out;
    for (const Arg& a : args)
      out.append(argSpec(memberOrNone(keywords, a.keyword), memberOrNone(types, a.type)));
    return out;
  };
  for (const Entry& e : kCatalogue) {
    py::list params = describe(e.params);
    py::list results = describe(e.results);
    py::object spec = routineSpec(memberOrNone(names, e.name), params, results);
    // appended to the list the field holds at this moment
    py::object list = self.attr(kSysFuncList);
    // PyList_Append returns -1 with the Python exception set, which is rethrown. A field that is
    // not a list fails here too.
    if (PyList_Append(list.ptr(), spec.ptr()) < 0) throw py::error_already_set();
  }
}

namespace {

// getSysFuncList runs for every call node of a program: a plain C method,
// without pybind11's argument dispatch.
PyObject* fastGetSysFuncList(PyObject* self, PyObject*) {
  // Interned once on the first call and reused, so later lookups skip building the string.
  static PyObject* const name = PyUnicode_InternFromString(kSysFuncList);  // kept for good
  if (!name) return nullptr;
  // Returns a new reference to the stored list, or null with AttributeError set if the field was
  // never written.
  return PyObject_GetAttr(self, name);
}

// With METH_NOARGS, CPython passes null as the second argument, which is ignored.
PyMethodDef kGetSysFuncList = {"getSysFuncList", fastGetSysFuncList, METH_NOARGS,
                               "The catalogue: the list itself, never a copy."};

}  // namespace

void addGetSysFuncList(py::handle cls) { qor::addFastMethod(cls, &kGetSysFuncList); }

}  // namespace qor::devcaller
