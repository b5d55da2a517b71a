// FlowConductor, node interpreter: what the engine's files share.
//
//   flowConductor_engineValues.cpp    typed values, look-ups, the keys read
//                                     from the host's constant classes
//   flowConductor_engineLiteral.cpp   the array-form literal reader
//   flowConductor_engineControl.cpp   node entry and routing, pause gate,
//                                     dispatch, IF/ELIF/ELSE, LOOP, BREAK,
//                                     WAIT, CALLFUNC, TERMINATE
//   flowConductor_engineConditions.cpp  conditions and comparisons
//   flowConductor_engineAssign.cpp    assignments
//   flowConductor_engineDevices.cpp   READ/WRITE of links (MQTT key path)
//   flowConductor_engineSysFunc.cpp   system-function calls
//
// Hot path: node fields and table entries are read with the C API
// (PyDict_GetItemWithError) using key objects read from the host's constant
// classes once per program generation (EngineKeys).  Value cells are called
// through their module's direct C entries while they are plain cells with
// the module's own methods (qor_cellApi.hpp), else, like links, through
// interned method names.  Nothing of a node is kept between visits: a
// program document the host changes is read as it is now.  The running and
// paused flags are the host's and are read from MainData at every test.
//
// Every error propagates as py::error_already_set; nothing is caught here, so
// an error ends the thread that runs the node.
#pragma once

#include "flowConductor.hpp"

#include <qor_cellApi.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace qor::conductor::engine {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ references

[[noreturn]] inline void fail() { throw py::error_already_set(); }

inline py::object steal(PyObject* o) {
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

py::object internStr(const char* text);

// ------------------------------------------------------------ typed values

// "Expected %s, got %.200s" for a value that must be one kind or none.
[[noreturn]] void expected(const char* kind, PyObject* v);
inline void expectText(PyObject* v) {
  if (v != Py_None && !PyUnicode_CheckExact(v)) expected("unicode", v);
}
inline void expectInt(PyObject* v) {
  if (v != Py_None && !PyLong_CheckExact(v)) expected("int", v);
}
inline void expectList(PyObject* v) {
  if (v != Py_None && !PyList_CheckExact(v)) expected("list", v);
}
// An integer value that must not be none (a position or a count).
inline void expectIntStrict(PyObject* v) {
  if (!PyLong_CheckExact(v)) expected("int", v);
}

// ------------------------------------------------------------ look-ups

[[noreturn]] void keyError(PyObject* key);
[[noreturn]] void missingItem(PyObject* key);
[[noreturn]] void indexError();

// obj[key]: a dict (node, entry, variable table) or any mapping.
inline py::object item(PyObject* obj, PyObject* key) {
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (!v) missingItem(key);
    return borrow(v);
  }
  return steal(PyObject_GetItem(obj, key));
}

bool hasKey(PyObject* obj, PyObject* key);

// Python equality of two objects, as a bool.
inline bool pyEq(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) fail();
  return r == 1;
}

// Equality of texts (any other pair by Python equality).
inline bool textEq(PyObject* a, PyObject* b) { return equalTexts(a, b); }

inline bool eqFalse(PyObject* v) {
  if (v == Py_False) return true;
  if (v == Py_True || v == Py_None) return false;
  return equalsFalse(v);
}

// `"Array" in text` with Python's own semantics (a text: substring test).
bool containsArray(PyObject* text, PyObject* word);

// obj.name(*args).  An extension class keeps its methods as instance-method
// wrappers in its type; for an object without an instance namespace such a
// method is called directly with the object first, which is what the bound
// call does, without making the bound method.  Anything else: the ordinary
// method call.
template <std::size_t N>
py::object callN(PyObject* obj, PyObject* name, const std::array<PyObject*, N>& args) {
  PyObject* stack[N + 1];
  stack[0] = obj;
  for (std::size_t i = 0; i < N; ++i) stack[i + 1] = args[i];
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_dictoffset == 0) {
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr && PyInstanceMethod_Check(descr)) {
      py::object fn = borrow(PyInstanceMethod_GET_FUNCTION(descr));
      return steal(PyObject_Vectorcall(fn.ptr(), stack, N + 1, nullptr));
    }
    // A C method (method descriptor) found through the ordinary attribute
    // look-up: called with the object first, as the unbound method call of
    // PyObject_VectorcallMethod does.
    if (descr && Py_TYPE(descr) == &PyMethodDescr_Type &&
        type->tp_getattro == PyObject_GenericGetAttr) {
      py::object fn = borrow(descr);
      return steal(PyObject_Vectorcall(fn.ptr(), stack, N + 1, nullptr));
    }
  }
  return steal(PyObject_VectorcallMethod(name, stack, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
inline py::object call0(PyObject* obj, PyObject* name) { return callN<0>(obj, name, {}); }
inline py::object call1(PyObject* obj, PyObject* name, PyObject* a) {
  return callN<1>(obj, name, {a});
}

// obj.name() for many objects of one type (the catalogue's entries): a plain
// C method without arguments is called directly, as the bound call would
// call it, while the type is unchanged (its version tag); anything else is
// the ordinary method call.
class NoArgMethod {
 public:
  explicit NoArgMethod(PyObject* name) : name_(name) {}
  py::object operator()(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t != type_ || !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ||
        t->tp_version_tag != tag_) {
      if (!find(t)) return call0(obj, name_);
    }
    return steal(fn_(obj, nullptr));
  }

 private:
  bool find(PyTypeObject* t) {
    type_ = nullptr;
    if (t->tp_dictoffset != 0 || t->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* d = _PyType_Lookup(t, name_);
    if (!d || Py_TYPE(d) != &PyMethodDescr_Type ||
        !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
      return false;
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(d)->d_method;
    if (def->ml_flags != METH_NOARGS ||
        !PyType_IsSubtype(t, reinterpret_cast<PyMethodDescrObject*>(d)->d_common.d_type))
      return false;
    type_ = t;
    tag_ = t->tp_version_tag;
    fn_ = def->ml_meth;
    return true;
  }

  PyObject* name_;
  PyTypeObject* type_ = nullptr;
  unsigned int tag_ = 0;
  PyCFunction fn_ = nullptr;
};

// for item in iterable: f(item), until f returns false.  Returns whether
// the iteration ran to its end.
template <class F>
bool forEach(PyObject* iterable, F f) {
  py::object it = steal(PyObject_GetIter(iterable));
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw) {
      if (PyErr_Occurred()) fail();
      return true;
    }
    py::object item = steal(raw);
    if (!f(item.ptr())) return false;
  }
}

// forEach, with a list walked by index as its iterator would walk it (the
// length is read again at every step), without making the iterator.
template <class F>
bool forEachItem(PyObject* iterable, F f) {
  if (!PyList_CheckExact(iterable)) return forEach(iterable, f);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
    py::object item = borrow(PyList_GET_ITEM(iterable, i));
    if (!f(item.ptr())) return false;
  }
  return true;
}

std::string strOf(PyObject* v);

// ------------------------------------------------------------ spin loops

// Checkpoint of the spin loops (node entries, LOOP passes, the pause gate):
// hands the GIL over once a millisecond of running has passed since this
// thread last did (see flowConductor_engineControl.cpp).
void handOver();
extern thread_local Clock::time_point t_lastHandOver;

// `ticks` is the caller's counter (one per interpreter instance); the clock
// is read every `every`th tick only.  A thread that waits for the GIL (the
// host asking for the status record) gets it once this thread has held it
// for kWaiterTurn, and is waited for until it has taken it; with nobody
// waiting the GIL is still handed over once a millisecond.  The turn keeps
// a host thread that runs Python code without pause from shutting the
// engine out (it keeps the GIL for the interpreter's switch interval).
constexpr auto kWaiterTurn = std::chrono::microseconds(100);

inline void spinTick(unsigned& ticks, unsigned every = 64) {
  if (++ticks < every) return;
  ticks = 0;
  auto held = Clock::now() - t_lastHandOver;
  if (held >= kWaiterTurn && gilWanted()) {
    handOverGil();
    t_lastHandOver = Clock::now();
  } else if (held >= std::chrono::milliseconds(1)) {
    handOver();
  }
}

struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while running a program node")) fail();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ------------------------------------------------------------ system-function names

// SysFuncName members, in the order of the call table.
#define QOR_SYS_FUNCS(X)                                                                     \
  X(RUN_KELT_COMM) X(FR_CONNECT) X(FR_READ) X(FR_STOP_MOTION) X(DH_GRIPPER_INIT)             \
  X(DH_GRIPPER_HOLD) X(DH_GRIPPER_RELEASE) X(JODELL_GRIPPER_INIT) X(JODELL_GRIPPER_HOLD)     \
  X(JODELL_GRIPPER_RELEASE) X(GET_OXA_ORDER) X(SET_OXA_ORDER_DONE) X(RUN_OXA_COMM)           \
  X(GET_KELT_COLLISION) X(GET_DELONGHI_STATE_CODE) X(BREW_DELONGHI_ESPRESSO)                 \
  X(BREW_DELONGHI_AMERICANO) X(IS_DELONGHI_IDLE) X(WAKE_UP_DELONGHI) X(SEND_FR_MODBUS_CMD)   \
  X(SEND_PRINT_DATA) X(SEND_PRINT_START) X(GET_PRINT_STATE) X(ORDER_UI_SENDDATA)             \
  X(FASTECH_SERVO_ON) X(FASTECH_SERVO_OFF) X(FASTECH_MOVE_VELOCITY) X(FASTECH_MOVE_STOP)     \
  X(FASTECH_MOVE_ORG) X(FASTECH_GET_SIGNAL)

// SysFuncKeyword members the call table uses.
#define QOR_SYS_KEYWORDS(X)                                                                  \
  X(ADDRESS) X(PORT) X(SOCKET_LINK) X(ORDER_ID) X(STORE_ID) X(PRINTER_ID) X(DEVICE)          \
  X(ROBOT_COMM) X(CMD_MEMORY_ADDRESS) X(COMMAND) X(FEEDBACK_MEMORY_ADDRESS)                  \
  X(START_FEEDBACK) X(FIN_FEEDBACK) X(ORDER_MENU) X(TRAY_ID) X(STEPPER_LINK) X(DIRECTION)    \
  X(VELOCITY) X(SIGNAL_INDEX) X(ORDER_NUM) X(ORDER_MENU_LIST)

#define QOR_ENUM(name) name,
enum SysFunc { QOR_SYS_FUNCS(QOR_ENUM) SYS_FUNC_COUNT };
enum SysKw { QOR_SYS_KEYWORDS(QOR_ENUM) SYS_KW_COUNT };
#undef QOR_ENUM

// The DeviceCaller operation of each row of the call table.
const char* sysFuncMethod(int row);

}  // namespace qor::conductor::engine

namespace qor::conductor {

// ------------------------------------------------------------ EngineKeys

// ZANKey members the engine reads.
#define QOR_ZAN_KEYS(X)                                                                        \
  X(TREE_PROGRAM) X(TREE_EVENT) X(TREE_FUNC) X(DEFAULT_CMD_ID) X(DEFAULT_ENABLE)               \
  X(DEFAULT_NODE_ID) X(DEFAULT_CHILD_NODE_LIST) X(ASSIGN_VAR_NAME) X(ASSIGN_VAR_MATH_OPERATOR) \
  X(ASSIGN_TYPE) X(ASSIGN_VAR_VALUE) X(ASSIGN_READ_VAR_NAME) X(ASSIGN_VAR_TYPE)                \
  X(ASSIGN_VAR_ARR_START_INDEX_TYPE) X(ASSIGN_VAR_ARR_START_INDEX_VALUE)                       \
  X(ASSIGN_VAR_ARR_START_INDEX_VAR_NAME) X(LOOP_TYPE) X(LOOP_COUNT) X(LOOP_VAR_NAME)           \
  X(WAIT_OPTION) X(WAIT_TIME_VALUE) X(FUNC_NAME) X(PARAM_VALUE_LIST) X(RETURN_VALUE_LIST)      \
  X(PARAM_NAME) X(PARAM_VALUE) X(RETURN_NAME) X(RETURN_VALUE) X(IF_LEFT_VAR_NAME)              \
  X(IF_RIGHT_VAR_TYPE) X(IF_OPERATOR) X(IF_LEFT_VAR_TYPE) X(IF_RIGHT_VAR_VALUE)                \
  X(IF_LEFT_VAR_ARR_START_INDEX_TYPE) X(IF_LEFT_VAR_ARR_START_INDEX_VALUE)                     \
  X(IF_LEFT_VAR_ARR_START_INDEX_VAR_NAME) X(IF_LEFT_VAR_ARR_DATA_LEN)                          \
  X(IF_RIGHT_VAR_ARR_START_INDEX) X(READ_VAR_TYPE) X(SAVE_VAR_NAME) X(READ_VAR_NAME)           \
  X(READ_VAR_MODBUS_FUNC_CODE) X(READ_VAR_MODBUS_ADDR) X(READ_VAR_MODBUS_DATA_NUM)             \
  X(READ_VAR_PLC_ADDR) X(READ_VAR_PLC_DATA_NUM) X(READ_VAR_MQTT_KEY_LIST)                      \
  X(READ_VAR_MQTT_VALUE_TYPE) X(WRITE_VAR_TYPE) X(WRITE_VAR_NAME) X(WRITE_MODBUS_FUNC_CODE)    \
  X(WRITE_MODBUS_ADDR) X(WRITE_MODBUS_VALUE_LIST) X(WRITE_VAR_VALUE) X(WRITE_MQTT_PUBLISH_TOPIC) \
  X(WRITE_PLC_ADDR) X(WRITE_PLC_VALUE_LIST)

// Interned texts: method names, module and class names.
#define QOR_NAMES(X)                                                                          \
  X(setValue) X(getValue) X(setListValue) X(mathOperate) X(read) X(write) X(clearReadPacket)  \
  X(reWrite) X(getSysFuncList) X(getFuncName) X(isRunningZANProgram)              \
  X(isPausedZANProgram) X(dumps) X(strip) X(lower) X(replace)

struct FlowConductor::EngineKeys {
#define QOR_FIELD(name) py::object name;
  struct {
    QOR_ZAN_KEYS(QOR_FIELD)
  } z;
  struct {  // command ids, in dispatch order
    QOR_FIELD(ASSIGNMENT) QOR_FIELD(IF) QOR_FIELD(ELIF) QOR_FIELD(ELSE) QOR_FIELD(LOOP)
    QOR_FIELD(BREAK) QOR_FIELD(WAIT) QOR_FIELD(CALLFUNC) QOR_FIELD(TERMINATE) QOR_FIELD(READ)
    QOR_FIELD(WRITE)
  } cmd;
  struct {
    QOR_NAMES(QOR_FIELD)
  } n;
#undef QOR_FIELD
  py::object assignInput, assignVar;                    // ValueAssignType
  py::object loopCount, loopVar, loopAlways;            // LoopType
  py::object waitTime, waitCondition;                   // WaitType
  std::array<py::object, 6> operators;                  // Operator, table order
  py::object tModbus, tTcp, tMqtt, tMelsec, tBle;       // ProgramVarType
  std::array<py::object, engine::SYS_FUNC_COUNT> sysFuncs;    // SysFuncName
  std::array<py::object, engine::SYS_FUNC_COUNT> sysMethods;  // DeviceCaller operation names
  std::array<py::object, engine::SYS_KW_COUNT> sysKeywords;   // SysFuncKeyword
  py::object empty, array, assignTypeKey, minusOne, json;
  std::array<py::object, 6> symbols;  // "==", "!=", ">=", "<=", ">", "<"
  py::object cellModule;              // keeps the value cell's direct entries alive
  mutable CellMethods cells;          // (touched under the GIL only)
};

}  // namespace qor::conductor

namespace qor::conductor::engine {

using Keys_ = FlowConductor::EngineKeys;
enum Tree { TreeProgram, TreeEvent, TreeFunc, TreeNone };

// ------------------------------------------------------------ host flags

// The host's flags, read now (HostRef keeps the fast path for hot loops).
inline bool runningIsTrue(const Keys_& k) {
  return host().flagEquals(k.n.isRunningZANProgram.ptr(), true);
}
inline bool runningIsFalse(const Keys_& k) {
  return host().flagEquals(k.n.isRunningZANProgram.ptr(), false);
}
inline bool pausedIsTrue(const Keys_& k) {
  return host().flagEquals(k.n.isPausedZANProgram.ptr(), true);
}

void sleepTenth();
void logLine(const std::string& text);
// JSON text of a value for the diagnostic lines (its text form otherwise).
std::string textForm(const Keys_& k, PyObject* v);
Tree treeOf(const Keys_& k, PyObject* treeType);

// The array-form literal of a condition, read as data (integers, reals,
// quoted texts, True/False/None, nested lists), never evaluated.
py::object readLiteral(PyObject* text);

// list[start:end] with Python's slice rules.
py::object sliceOf(PyObject* list, PyObject* start, PyObject* end);

// ------------------------------------------------------------ the interpreter

// One interpreter per entry from outside (a thread's node entry, a
// user-function call): the manager's fields and this generation's keys.
class Engine {
 public:
  Engine(FlowConductor& fc, const Keys_& k) : fc_(fc), k_(k) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- flowConductor_engineControl.cpp
  // Node entry for one tree (running flag, enabled flag, current id, depth).
  // runningTested: the caller has just found the running flag not false,
  // with the GIL held since and no Python code run in between.
  void enter(Tree tree, PyObject* node, bool runningTested = false);
  void route(Tree tree, PyObject* child, bool runningTested = false);
  // The node interpreter: pause gate, then the command.  The tree (from the
  // tree type) selects the IF-chain list and routes the children.
  void run(Tree tree, PyObject* node, long depth);

  // ---- flowConductor_engineConditions.cpp
  bool condition(PyObject* node);
  bool compareByOperator(PyObject* l, PyObject* r, PyObject* op);

  // ---- flowConductor_engineSysFunc.cpp
  void systemFunc(PyObject* node);
  struct RowSpec;    // a row of the call table
  struct ParamSpec;  // a parameter of a row

 private:
  // ---- value cells: the direct entries for a plain cell, else the method
  py::object getValue(PyObject* cell) {
    if (const CellApi* a = k_.cells.current(cell)) return steal(a->getValue(cell));
    return call0(cell, k_.n.getValue.ptr());
  }
  void setValue(PyObject* cell, PyObject* v) {
    if (const CellApi* a = k_.cells.current(cell)) {
      if (a->setValue(cell, v) < 0) fail();
      return;
    }
    call1(cell, k_.n.setValue.ptr(), v);
  }
  void mathOperate(PyObject* cell, PyObject* op, PyObject* v) {
    if (const CellApi* a = k_.cells.current(cell)) {
      if (a->mathOperate(cell, op, v) < 0) fail();
      return;
    }
    callN<2>(cell, k_.n.mathOperate.ptr(), {op, v});
  }
  void setListValue(PyObject* cell, PyObject* start, PyObject* end, PyObject* values) {
    if (const CellApi* a = k_.cells.current(cell)) {
      if (a->setListValue(cell, start, end, values) < 0) fail();
      return;
    }
    callN<3>(cell, k_.n.setListValue.ptr(), {start, end, values});
  }

  // ---- helpers (flowConductor_engineValues.cpp)
  // The variable table's entry for name.
  py::object var(PyObject* name) { return item(fc_.userVarList.ptr(), name); }
  // The variable table's entry named by the node's field.
  py::object named(PyObject* node, const py::object& key) {
    return var(item(node, key.ptr()).ptr());
  }
  // A node field of one kind (or none).
  static py::object textField(PyObject* node, const py::object& key) {
    py::object v = item(node, key.ptr());
    expectText(v.ptr());
    return v;
  }
  static py::object intField(PyObject* node, const py::object& key) {
    py::object v = item(node, key.ptr());
    expectInt(v.ptr());
    return v;
  }
  static py::object listField(PyObject* node, const py::object& key) {
    py::object v = item(node, key.ptr());
    expectList(v.ptr());
    return v;
  }

  // ---- control (flowConductor_engineControl.cpp)
  bool pauseGate();
  std::vector<char>* ifList(Tree tree);
  bool ifEntry(Tree tree, long depth);
  void setIfEntry(Tree tree, long depth, bool v);
  template <class Cond>
  void children(Tree tree, PyObject* list, Cond keepGoing, bool firstTested = false);
  int dispatchIndex(PyObject* cmd);

  // What the node entry and the dispatch read from a node (its id and its
  // command's position), taken again while the node's dictionary is
  // unchanged: the interpreter's version tag of a dictionary changes with
  // every modification, so a node the host edits is read anew.  A memo
  // holds a reference to its node, so the address is not reused while this
  // interpreter runs.  Kept only for values whose reading runs no Python code.
  struct EntryMemo {
    PyObject* node = nullptr;
    std::uint64_t tag = 0;
    long id = 0;
    int cmd = -2;  // dispatch position; -1: none; -2: not read yet
  };
  static std::uint64_t dictTag(PyObject* d) {
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
  }
  // The node's memo while it still holds, else null.
  EntryMemo* memoOf(PyObject* node) {
    if (memo_.empty()) return nullptr;
    EntryMemo& e = memo_[memoProbe(node)];
    return e.node == node && e.tag == dictTag(node) ? &e : nullptr;
  }
  std::size_t memoProbe(PyObject* node) const {
    std::size_t mask = memo_.size() - 1;
    std::size_t i =
        (reinterpret_cast<std::uintptr_t>(node) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask;
    while (memo_[i].node && memo_[i].node != node) i = (i + 1) & mask;
    return i;
  }
  // The node's memo slot, made when missing.
  EntryMemo& memoSlot(PyObject* node);
  std::vector<EntryMemo> memo_;  // open addressing, size a power of two
  std::size_t memoUsed_ = 0;
  // Memos are made once this interpreter runs a loop (whose body it visits
  // again and again); straight runs (a user function's call) make none.
  bool memoOn_ = false;
  void branch(Tree tree, PyObject* node);
  void ifNode(Tree tree, PyObject* node, long depth);
  void elifNode(Tree tree, PyObject* node, long depth);
  void elseNode(Tree tree, PyObject* node, long depth);
  void loopNode(Tree tree, PyObject* node);
  void waitNode(PyObject* node);
  void callFunc(PyObject* node);

  // ---- conditions (flowConductor_engineConditions.cpp)
  bool scalarCompare(PyObject* l, PyObject* r, PyObject* op);

  // ---- assignments (flowConductor_engineAssign.cpp)
  void assignment(PyObject* node);
  py::object sourceValue(PyObject* node);

  // ---- READ / WRITE (flowConductor_engineDevices.cpp)
  void readNode(PyObject* node);
  void writeNode(PyObject* node);
  void mqttRead(PyObject* node, const py::object& save);
  template <class Try>
  void readLoop(const py::object& save, const char* failLine, Try tryRead);
  template <class Try>
  void writeLoop(const char* failLine, Try tryWrite);
  bool mqttStep(py::object& cur, PyObject* key);

  // ---- system functions (flowConductor_engineSysFunc.cpp)
  py::object callDevice(PyObject* method, int nargs, const std::array<py::object, 6>& args);
  void walkParams(const RowSpec& spec, PyObject* params, std::array<py::object, 6>& args);
  void takeParam(const RowSpec& spec, PyObject* e, std::array<py::object, 6>& args);
  void oxaOrder(PyObject* method, PyObject* returns);
  template <class Index>
  int firstKeyword(PyObject* v, int count, Index keywordAt);

  FlowConductor& fc_;
  const Keys_& k_;
  unsigned spin_ = 0;  // spin loop ticks since the last clock reading
};

}  // namespace qor::conductor::engine
