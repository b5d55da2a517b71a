// FlowConductor, node interpreter: system-function calls.  A CALLFUNC node
// whose name the catalogue holds runs one of the DeviceCaller operations of
// the call table, with arguments built from its parameter entries and its
// results stored in the variables its return entries name.
#include "flowConductor_engine.hpp"

namespace qor::conductor {

namespace engine {

// The call table: struct Engine::RowSpec and its rows.
enum class Rule : std::uint8_t { Link, Given, GivenOrVar, TextVar };
// ArgKind is checked after a parameter's rule has produced its argument: Int calls expectInt, Text
// calls expectText, and Any checks nothing.
enum class ArgKind : std::uint8_t { Any, Int, Text };
// Sets each argument slot before the parameter entries are applied: None gives Python None, while
// Empty and MinusOne take k_.empty and k_.minusOne.
enum class Def : std::uint8_t { None, Empty, MinusOne };
// Decides how results reach variables: None discards the result, One stores it through the first
// return entry's variable, and OxaOrder and FrRead have their own code in systemFunc.
enum class Result : std::uint8_t { None, One, OxaOrder, FrRead };

// Maps a parameter entry whose name equals keyword onto argument slot arg. The slot order need not
// follow the params order; in sendPrintData, for example, ORDER_ID fills slot 0.
struct Engine::ParamSpec {
  SysKw keyword;
  int arg;
  Rule rule;
  ArgKind kind;
};

// nargs counts the arguments passed after the device caller; defaults and params are used only up
// to nargs and nparams.
struct Engine::RowSpec {
  const char* method;
  int nargs;
  std::array<Def, 6> defaults;
  std::array<Engine::ParamSpec, 6> params;
  int nparams;
  bool presenceTest;  // entries lacking the name or the value key are passed over
  bool valueAlways;   // the value key is read from every entry not passed over
  Result result;
};

// Short names for the defaults column of kRows.
constexpr Def N = Def::None, E = Def::Empty, M = Def::MinusOne;
constexpr Engine::ParamSpec P(SysKw k, int a, Rule r, ArgKind kind = ArgKind::Any) {
  return Engine::ParamSpec{k, a, r, kind};
}
constexpr Engine::ParamSpec NOP{ADDRESS, 0, Rule::Given, ArgKind::Any};
// A link parameter always fills slot 0 and passes the variable object itself, not its value.
constexpr Engine::ParamSpec LINK(SysKw k) { return P(k, 0, Rule::Link); }

// One row per SysFunc, in that order.
const Engine::RowSpec kRows[SYS_FUNC_COUNT] = {
    {"runKELTCommunicator", 2, {E, M}, {P(ADDRESS, 0, Rule::Given, ArgKind::Text), P(PORT, 1, Rule::Given, ArgKind::Int)}, 2, false, false, Result::None},
    {"connectToFR", 1, {E}, {P(ADDRESS, 0, Rule::Given, ArgKind::Text)}, 1, false, false, Result::None},
    {"readFRData", 0, {}, {}, 0, false, false, Result::FrRead},
    {"stopFRMotion", 0, {}, {}, 0, false, false, Result::None},
    {"initDHGripperVar", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"holdDHGripper", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"releaseDHGripper", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"initJodellGripper", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"holdJodellGripper", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"releaseJodellGripper", 1, {N}, {LINK(SOCKET_LINK)}, 1, true, true, Result::None},
    {"getOXAOrder", 0, {}, {}, 0, true, false, Result::OxaOrder},
    {"setOXAOrderMakeDone", 1, {M}, {P(ORDER_ID, 0, Rule::TextVar, ArgKind::Int)}, 1, true, true, Result::None},
    {"runOXACommunication", 2, {M, M}, {P(STORE_ID, 0, Rule::TextVar, ArgKind::Int), P(PRINTER_ID, 1, Rule::TextVar, ArgKind::Int)}, 2, true, true, Result::None},
    {"getKELTCollsion", 0, {}, {}, 0, false, false, Result::One},
    {"getDelonghiStateCode", 1, {N}, {LINK(DEVICE)}, 1, false, false, Result::One},
    {"brewDelonghiEspresso", 1, {N}, {LINK(DEVICE)}, 1, false, false, Result::None},
    {"brewDelonghiAmericano", 1, {N}, {LINK(DEVICE)}, 1, false, false, Result::None},
    {"isDelonghiIdle", 1, {N}, {LINK(DEVICE)}, 1, false, false, Result::One},
    {"wakeupDeloghi", 1, {N}, {LINK(DEVICE)}, 1, false, false, Result::None},
    {"sendFRModbusCmd", 6, {N, M, M, M, M, M},
     {LINK(ROBOT_COMM), P(CMD_MEMORY_ADDRESS, 1, Rule::GivenOrVar, ArgKind::Int),
      P(COMMAND, 2, Rule::GivenOrVar, ArgKind::Int), P(FEEDBACK_MEMORY_ADDRESS, 3, Rule::GivenOrVar, ArgKind::Int),
      P(START_FEEDBACK, 4, Rule::GivenOrVar, ArgKind::Int), P(FIN_FEEDBACK, 5, Rule::GivenOrVar, ArgKind::Int)},
     6, false, true, Result::None},
    {"sendPrintData", 2, {M, M}, {P(ORDER_MENU, 1, Rule::GivenOrVar, ArgKind::Int), P(ORDER_ID, 0, Rule::GivenOrVar, ArgKind::Int)}, 2, false, true, Result::None},
    {"sendPrintStart", 1, {M}, {P(ORDER_ID, 0, Rule::GivenOrVar, ArgKind::Int)}, 1, false, true, Result::None},
    {"getPrintState", 0, {}, {}, 0, false, false, Result::One},
    {"order_UI_SendData", 3, {N, N, N},
     {LINK(SOCKET_LINK), P(TRAY_ID, 1, Rule::Given), P(ORDER_ID, 2, Rule::GivenOrVar, ArgKind::Int)}, 3, true, true, Result::None},
    {"fastech_ServoOn", 1, {N}, {LINK(STEPPER_LINK)}, 1, false, false, Result::None},
    {"fastech_ServoOff", 1, {N}, {LINK(STEPPER_LINK)}, 1, false, false, Result::None},
    {"fastech_MoveVelocity", 3, {N, N, N},
     {LINK(STEPPER_LINK), P(DIRECTION, 1, Rule::GivenOrVar), P(VELOCITY, 2, Rule::GivenOrVar)}, 3, false, false, Result::None},
    {"fastech_MoveStop", 1, {N}, {LINK(STEPPER_LINK)}, 1, false, false, Result::None},
    {"fastech_MoveOrigin", 1, {N}, {LINK(STEPPER_LINK)}, 1, false, false, Result::None},
    {"fastech_GetIOInput", 2, {N, N}, {LINK(STEPPER_LINK), P(SIGNAL_INDEX, 1, Rule::GivenOrVar)}, 2, false, false, Result::One},
};


// Returns the device caller's method name for row, which must be below SYS_FUNC_COUNT.
const char* sysFuncMethod(int row) { return kRows[row].method; }

// An absent PARAM_VALUE_LIST or RETURN_VALUE_LIST key acts as an empty list, and a present one
// must be a list. A name that matches no catalogue entry returns without calling anything. Slots
// get their defaults, parameter entries overwrite them, and the result kind then decides how the
// call is made and stored.
void Engine::systemFunc(PyObject* node) {
  const auto& z = k_.z;
  py::object name = textField(node, z.FUNC_NAME);
  py::object params = steal(PyList_New(0)), returns = steal(PyList_New(0));
  if (hasKey(node, z.PARAM_VALUE_LIST.ptr())) {
    params = item(node, z.PARAM_VALUE_LIST.ptr());
    expectList(params.ptr());
  }
  if (hasKey(node, z.RETURN_VALUE_LIST.ptr())) {
    returns = item(node, z.RETURN_VALUE_LIST.ptr());
    expectList(returns.ptr());
  }
  int row = -1;
  for (int i = 0; i < SYS_FUNC_COUNT && row < 0; ++i) {
    // Matching uses Python equality on k_.sysFuncs, whose index is also the row in kRows and
    // k_.sysMethods, so all three must stay in the same order.
    int eq = PyObject_RichCompareBool(name.ptr(), k_.sysFuncs[i].ptr(), Py_EQ);
    if (eq < 0) fail();
    if (eq) row = i;
  }
  if (row < 0) return;
  const RowSpec& spec = kRows[row];
  PyObject* method = k_.sysMethods[row].ptr();

  std::array<py::object, 6> args;
  for (int i = 0; i < spec.nargs; ++i) {
    switch (spec.defaults[i]) {
      case Def::None: args[i] = py::none(); break;
      case Def::Empty: args[i] = k_.empty; break;
      case Def::MinusOne: args[i] = k_.minusOne; break;
    }
  }
  if (spec.nparams > 0) walkParams(spec, params.ptr(), args);

  switch (spec.result) {
    case Result::FrRead: {
      // readFRData is called once per return entry and its result is only printed, never stored;
      // with no return entries it is not called at all.
      forEach(returns.ptr(), [&](PyObject*) {
        py::object r = call0(fc_.deviceCaller.ptr(), method);
        printLine("self.__deviceCaller.readFRData() : " + strOf(r.ptr()));
        return true;
      });
      return;
    }
    case Result::OxaOrder: oxaOrder(method, returns.ptr()); return;
    case Result::One: {
      // The receiver and its setValue are resolved before the device call, so a bad first return
      // entry fails before the device is called.
      py::object first = steal(PySequence_GetItem(returns.ptr(), 0));
      py::object receiver = var(item(first.ptr(), z.RETURN_VALUE.ptr()).ptr());
      py::object setter = steal(PyObject_GetAttr(receiver.ptr(), k_.n.setValue.ptr()));
      py::object r = callDevice(method, spec.nargs, args);
      steal(PyObject_CallOneArg(setter.ptr(), r.ptr()));
      // Prints the value read back from the variable after setValue, not the raw result.
      if (row == GET_KELT_COLLISION) {
        py::object v = getValue(receiver.ptr());
        printLine("get collision : " + strOf(v.ptr()));
      }
      return;
    }
    case Result::None: callDevice(method, spec.nargs, args); return;
  }
}

// stack[0] is the device caller, used as self; the seven slots fit the six arguments RowSpec
// allows.
py::object Engine::callDevice(PyObject* method, int nargs, const std::array<py::object, 6>& args) {
  PyObject* stack[7];
  stack[0] = fc_.deviceCaller.ptr();
  for (int i = 0; i < nargs; ++i) stack[i + 1] = args[i].ptr();
  return steal(PyObject_VectorcallMethod(method, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

static void checkArgKind(ArgKind kind, PyObject* v) {
  if (kind == ArgKind::Int) expectInt(v);
  else if (kind == ArgKind::Text) expectText(v);
}

// Position of the first keyword (by index into the SysFuncKeyword table)
// that equals v, or -1.
template <class Index>
int Engine::firstKeyword(PyObject* v, int count, Index keywordAt) {
  // Returns the position in the caller's list, not the keyword table index, and an earlier
  // position wins when several keywords match.
  for (int i = 0; i < count; ++i) {
    int eq = PyObject_RichCompareBool(v, k_.sysKeywords[keywordAt(i)].ptr(), Py_EQ);
    if (eq < 0) fail();
    if (eq) return i;
  }
  return -1;
}

void Engine::walkParams(const RowSpec& spec, PyObject* params, std::array<py::object, 6>& args) {
  // Entries are applied in list order, so a later entry for the same keyword replaces an earlier
  // one.
  forEach(params, [&](PyObject* entry) {
    takeParam(spec, entry, args);
    return true;
  });
}

// One parameter entry: the argument it supplies, if any, replaces the
// argument's value so far.
void Engine::takeParam(const RowSpec& spec, PyObject* e, std::array<py::object, 6>& args) {
  const auto& z = k_.z;
  // With presenceTest, an entry lacking either key is passed over silently; otherwise the name is
  // fetched regardless.
  if (spec.presenceTest && (!hasKey(e, z.PARAM_NAME.ptr()) || !hasKey(e, z.PARAM_VALUE.ptr())))
    return;
  py::object pname = item(e, z.PARAM_NAME.ptr());
  py::object value;
  // With valueAlways, the value is fetched before the name is matched, so it is needed even in
  // entries whose name matches no keyword.
  if (spec.valueAlways) value = item(e, z.PARAM_VALUE.ptr());
  int m = firstKeyword(pname.ptr(), spec.nparams, [&](int i) { return spec.params[i].keyword; });
  if (m < 0) return;
  const ParamSpec& match = spec.params[m];
  if (!value) value = item(e, z.PARAM_VALUE.ptr());
  py::object arg;
  switch (match.rule) {
    case Rule::Link: arg = var(value.ptr()); break;
    case Rule::Given: arg = value; break;
    case Rule::GivenOrVar: {
      // The assign-type key picks the source: either the input value itself or the current value
      // of the variable it names. Any other assign type leaves the slot unchanged.
      py::object how = item(e, k_.assignTypeKey.ptr());
      if (textEq(how.ptr(), k_.assignInput.ptr())) arg = value;
      else if (textEq(how.ptr(), k_.assignVar.ptr()))
        arg = getValue(var(value.ptr()).ptr());
      else return;
      break;
    }
    case Rule::TextVar:
      // An exact text names a variable whose current value is used; a number or other non-text
      // value is passed as given, so 42 stays 42.
      arg = PyUnicode_CheckExact(value.ptr()) ? getValue(var(value.ptr()).ptr())
                                              : value;
      break;
  }
  // The kind is checked on the final argument, so a variable's value must itself have the right
  // type.
  checkArgKind(match.kind, arg.ptr());
  args[match.arg] = std::move(arg);
}

// GET_OXA_ORDER: the return entries are resolved first, so a bad entry
// fails before the order is taken.
void Engine::oxaOrder(PyObject* method, PyObject* returns) {
  // Entries need both keys. Names other than the three order keywords are skipped, and each
  // duplicate name gets its own setter.
  const auto& z = k_.z;
  struct Store {
    int which;  // 0 id, 1 number, 2 menu list
    py::object fn;
  };
  std::vector<Store> stores;
  const SysKw kws[3] = {ORDER_ID, ORDER_NUM, ORDER_MENU_LIST};
  forEach(returns, [&](PyObject* e) {
    if (!hasKey(e, z.RETURN_NAME.ptr()) || !hasKey(e, z.RETURN_VALUE.ptr())) return true;
    py::object rname = item(e, z.RETURN_NAME.ptr());
    py::object target = item(e, z.RETURN_VALUE.ptr());
    int which = firstKeyword(rname.ptr(), 3, [&](int i) { return kws[i]; });
    if (which < 0) return true;
    py::object cell = var(target.ptr());
    // The id and the number are stored with setValue; the menu list uses setListValue.
    PyObject* fname = which == 2 ? k_.n.setListValue.ptr() : k_.n.setValue.ptr();
    stores.push_back({which, steal(PyObject_GetAttr(cell.ptr(), fname))});
    return true;
  });
  py::object result = call0(fc_.deviceCaller.ptr(), method);
  py::object seq = steal(PySequence_Fast(result.ptr(), "getOXAOrder must return three values"));
  // The result may be any sequence but must hold exactly three values: the id, the number and the
  // menu list.
  if (PySequence_Fast_GET_SIZE(seq.ptr()) != 3) {
    PyErr_Format(PyExc_ValueError, "expected 3 values from getOXAOrder, got %zd",
                 PySequence_Fast_GET_SIZE(seq.ptr()));
    fail();
  }
  PyObject* values[3] = {PySequence_Fast_GET_ITEM(seq.ptr(), 0),
                         PySequence_Fast_GET_ITEM(seq.ptr(), 1),
                         PySequence_Fast_GET_ITEM(seq.ptr(), 2)};
  // values borrow from seq, which keep holds until the stores are done.
  py::object keep = seq;
  for (auto& s : stores) {
    if (s.which < 2) {
      steal(PyObject_CallOneArg(s.fn.ptr(), values[s.which]));
    } else {
      // setListValue gets (0, length, list); for example, a menu list of 4 items gives
      // setListValue(0, 4, list).
      Py_ssize_t n = PyObject_Length(values[2]);
      if (n < 0) fail();
      py::object zero = steal(PyLong_FromLong(0)), end = steal(PyLong_FromSsize_t(n));
      PyObject* stack[3] = {zero.ptr(), end.ptr(), values[2]};
      steal(PyObject_Vectorcall(s.fn.ptr(), stack, 3, nullptr));
    }
  }
}

}  // namespace engine

// node must be a dict; an engine is built on this conductor and its keys for this one call.
void FlowConductor::runSystemFunc(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  engine::Engine(*this, *k).systemFunc(node.ptr());
}

}  // namespace qor::conductor
