// FlowConductor, node interpreter: node entry and routing, the pause gate,
// dispatch by command id, control nodes, conditions, READ/WRITE of links and
// system-function calls.
//
// Hot path: node fields and table entries are read with the C API
// (PyDict_GetItemWithError) using key objects read from the host's constant
// classes once per program generation (EngineKeys); value cells and links are
// called through interned method names.  The running and paused flags are the
// host's and are read from MainData at every use.
//
// Every error propagates as py::error_already_set; nothing is caught here, so
// an error ends the thread that runs the node.
#include "flowConductor.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <chrono>
#include <cstring>
#include <string>

namespace qor::conductor {

namespace {

using Clock = std::chrono::steady_clock;

// Throws the Python error that is set now. Every caller either sets one just before with
// PyErr_SetString or PyErr_Format, or follows a C API call that returned failure and set one
// itself.
[[noreturn]] void fail() { throw py::error_already_set(); }

// Wraps a new reference returned by a C API call. A null result means that call failed with an
// error set, so it becomes a thrown error instead of a null object.
inline py::object steal(PyObject* o) {
  if (!o) fail();
  return py::reinterpret_steal<py::object>(o);
}
// For borrowed pointers such as dict and list items. The added reference keeps the object alive
// even if code run later removes it from its container.
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// Interned texts are shared objects, so key and name comparisons often end at textEq's identity
// test. Attribute look-ups by these names also skip hashing a fresh text.
py::object internStr(const char* text) { return steal(PyUnicode_InternFromString(text)); }

// ------------------------------------------------------------ typed values

// "Expected %s, got %.200s" for a value that must be one kind or none.
[[noreturn]] void expected(const char* kind, PyObject* v) {
  // %.200s caps the type name at 200 bytes in the message, e.g. "Expected int, got str".
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", kind, Py_TYPE(v)->tp_name);
  fail();
}
// These checks accept None or the exact type only; subclasses fail. A bool given where an int is
// expected fails, because bool is a subclass of int and not int itself.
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
  // Unlike expectInt, None fails here too. This is used where the value goes straight into an
  // index or a count.
  if (!PyLong_CheckExact(v)) expected("int", v);
}

// ------------------------------------------------------------ look-ups

[[noreturn]] void keyError(PyObject* key) {
  // The key is packed in a one-tuple, as dict itself does, so a key that is itself a tuple shows
  // whole in the KeyError. If packing fails, its MemoryError stays set and that is what is thrown.
  PyObject* t = PyTuple_Pack(1, key);
  if (t) {
    PyErr_SetObject(PyExc_KeyError, t);
    Py_DECREF(t);
  }
  fail();
}

[[noreturn]] void missingItem(PyObject* key) {
  // PyDict_GetItemWithError returns null both for a missing key and for a failed look-up (e.g. an
  // unhashable key). Only the missing case becomes KeyError; an error already set passes through.
  if (PyErr_Occurred()) fail();
  keyError(key);
}

// obj[key]: a dict (node, entry, variable table) or any mapping.
inline py::object item(PyObject* obj, PyObject* key) {
  // An exact dict is read directly, with a borrowed result. A dict subclass or any other mapping
  // goes through PyObject_GetItem, so its own __getitem__ or __missing__ runs.
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (!v) missingItem(key);
    return borrow(v);
  }
  return steal(PyObject_GetItem(obj, key));
}

bool hasKey(PyObject* obj, PyObject* key) {
  // On a dict this tests keys. On anything else it is the `in` test, which for a list looks at the
  // values and for a text looks for a substring.
  int r = PyDict_CheckExact(obj) ? PyDict_Contains(obj, key) : PySequence_Contains(obj, key);
  if (r < 0) fail();
  return r == 1;
}

// Equality of texts (any other pair by Python equality).
inline bool textEq(PyObject* a, PyObject* b) {
  // The identity test catches the common case of an interned key compared with itself.
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // CPython stores each text in the narrowest kind that holds all its characters, so two equal
    // texts always share length and kind. Equal length and kind plus equal raw bytes (length ×
    // kind) therefore means equal text. Example: "IF" against "IF" compares 2 bytes.
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
  }
  // Any pair that is not two exact texts uses Python ==, with its errors thrown.
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) fail();
  return r == 1;
}

inline bool eqFalse(PyObject* v) {
  // False, True and None are settled by identity without a call; every other value goes to
  // equalsFalse.
  if (v == Py_False) return true;
  if (v == Py_True || v == Py_None) return false;
  return equalsFalse(v);
}

// `"Array" in text` with Python's own semantics (a text: substring test).
// A one-byte text is searched directly ("Array" is ASCII, so its bytes
// match exactly where its characters do).
bool containsArray(PyObject* text, PyObject* word) {
  // Both texts use one byte per character, so their byte strings can be searched directly. An
  // ASCII needle matches exactly where its characters would.
  if (PyUnicode_CheckExact(text) && PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND &&
      PyUnicode_CheckExact(word) && PyUnicode_KIND(word) == PyUnicode_1BYTE_KIND) {
    std::string_view hay(static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text));
    std::string_view needle(static_cast<const char*>(PyUnicode_DATA(word)), PyUnicode_GET_LENGTH(word));
    return hay.find(needle) != std::string_view::npos;
  }
  // Any other pair uses Python's `in`: a substring test for texts, membership for containers such
  // as a list.
  int r = PySequence_Contains(text, word);
  if (r < 0) fail();
  return r == 1;
}

// obj.name(*args).  An extension class keeps its methods as instance-method
// wrappers in its type; for an object without an instance namespace such a
// method is called directly with the object first, which is what the bound
// call does, without making the bound method.  Anything else: the ordinary
// method call.
template <std::size_t N>
py::object callN(PyObject* obj, PyObject* name, const std::array<PyObject*, N>& args) {
  // Slot 0 holds the receiver and the arguments follow, so N+1 entries form the full call of an
  // unbound method.
  PyObject* stack[N + 1];
  stack[0] = obj;
  for (std::size_t i = 0; i < N; ++i) stack[i + 1] = args[i];
  PyTypeObject* type = Py_TYPE(obj);
  // With no instance dict, no instance attribute can shadow the method found on the type. Calling
  // the type's function directly then gives the same result as obj.name(...).
  if (type->tp_dictoffset == 0) {
    // _PyType_Lookup searches the type's MRO, returns a borrowed pointer and sets no error when
    // nothing is found.
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr && PyInstanceMethod_Check(descr)) {
      // The borrowed function gets its own reference for the call, since code the call runs could
      // replace the type attribute.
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
  // All other cases use the ordinary method call. It looks the name up on stack[0] and passes the
  // remaining entries as arguments.
  return steal(PyObject_VectorcallMethod(name, stack, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
inline py::object call0(PyObject* obj, PyObject* name) { return callN<0>(obj, name, {}); }
inline py::object call1(PyObject* obj, PyObject* name, PyObject* a) {
  return callN<1>(obj, name, {a});
}

// for item in iterable: f(item), until f returns false.  Returns whether
// the iteration ran to its end.
template <class F>
bool forEach(PyObject* iterable, F f) {
  // Iterator protocol. The loop stops either at the end of the iteration or when f returns false.
  py::object it = steal(PyObject_GetIter(iterable));
  for (;;) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw) {
      // A null from PyIter_Next with no error set means the end of the iteration; with an error
      // set, the iteration itself failed.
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
  // The size is read again before every index, so an f that appends to or shortens the list sees
  // the change, as list iteration would. The borrowed item stays alive even if f removes it from
  // the list.
  if (!PyList_CheckExact(iterable)) return forEach(iterable, f);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
    py::object item = borrow(PyList_GET_ITEM(iterable, i));
    if (!f(item.ptr())) return false;
  }
  return true;
}

std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // Fails for a value that is not a text, and for a text that UTF-8 cannot encode (lone
  // surrogates). The explicit length keeps embedded NUL characters in the copy.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) fail();
  return std::string(p, n);
}
std::string strOf(PyObject* v) { return utf8(steal(PyObject_Str(v)).ptr()); }

// Checkpoint of the spin loops (node entries, LOOP passes, the pause gate):
// hands the GIL over once a millisecond of running has passed since this
// thread last did.  The GIL is released for a few microseconds, long enough
// for a thread that waits for it (the host's) to be woken and take it: a bare
// release and re-take lets this thread win the GIL back every time, and its
// frequent switches keep the interpreter from asking it to drop the GIL.  The
// clock is read every 64th tick only.
constexpr double kHandOverSeconds = 20e-6;
// One timestamp per thread. Its default (the clock's epoch) is more than a millisecond in the
// past, so a thread's first checkpoint hands over at once.
thread_local Clock::time_point t_lastHandOver{};

void handOver() {
  // The timestamp is taken after the sleep. The next millisecond is then counted from when this
  // thread had the GIL again, not from when it let it go.
  sleepSeconds(kHandOverSeconds);
  t_lastHandOver = Clock::now();
}

// `ticks` is the caller's counter (one per interpreter instance).
inline void spinTick(unsigned& ticks, unsigned every = 64) {
  // With the default of 64, the clock is read once per 64 ticks. The pause gate passes 1, so it
  // reads the clock on every pass.
  if (++ticks < every) return;
  ticks = 0;
  if (Clock::now() - t_lastHandOver >= std::chrono::milliseconds(1)) handOver();
}

struct RecursionGuard {
  // Py_EnterRecursiveCall raises RecursionError once the interpreter's recursion limit is passed.
  // Deeply nested nodes or literal lists then fail as a Python error rather than running out of C
  // stack.
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while running a program node")) fail();
  }
  // Runs on every exit, thrown errors included, so each successful entry is left exactly once.
  // Copying is deleted because a copy would leave a second time.
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ------------------------------------------------------------ system-function table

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

// One list feeds the enum, the name table in engineKeys and the row order of kRows. A SysFunc
// value is therefore at once an index into kRows, sysFuncs and sysMethods, and SYS_FUNC_COUNT
// sizes those arrays.
#define QOR_ENUM(name) name,
enum SysFunc { QOR_SYS_FUNCS(QOR_ENUM) SYS_FUNC_COUNT };
enum SysKw { QOR_SYS_KEYWORDS(QOR_ENUM) SYS_KW_COUNT };
#undef QOR_ENUM

// How a parameter entry's value becomes an argument. Link passes the variable the value names;
// Given passes the value itself. GivenOrVar follows the entry's assignType (input value or that
// variable's getValue). TextVar reads the named variable for a text and passes any other value as
// is.
enum class Rule : std::uint8_t { Link, Given, GivenOrVar, TextVar };
// Kind checked on the final argument, after the rule has been applied. Int and Text both let None
// through.
enum class ArgKind : std::uint8_t { Any, Int, Text };
// What each argument holds before any parameter entry replaces it: None, the empty text or -1.
enum class Def : std::uint8_t { None, Empty, MinusOne };
// How the device result is used. None discards it. One stores it in the variable named by the
// first return entry. OxaOrder stores up to three values by return name. FrRead calls once per
// return entry.
enum class Result : std::uint8_t { None, One, OxaOrder, FrRead };

struct ParamSpec {
  // Matched against an entry's PARAM_NAME. arg is the position in the call that the resolved value
  // replaces.
  SysKw keyword;
  int arg;
  Rule rule;
  ArgKind kind;
};

struct RowSpec {
  // Only the first nargs defaults and the first nparams params count. The array size 6 is the most
  // any row passes.
  const char* method;
  int nargs;
  std::array<Def, 6> defaults;
  std::array<ParamSpec, 6> params;
  int nparams;
  bool presenceTest;  // entries lacking the name or the value key are passed over
  bool valueAlways;   // the value key is read from every entry not passed over
  Result result;
};

// Short names, used only to keep the rows of the table readable.
constexpr Def N = Def::None, E = Def::Empty, M = Def::MinusOne;
constexpr ParamSpec P(SysKw k, int a, Rule r, ArgKind kind = ArgKind::Any) {
  return ParamSpec{k, a, r, kind};
}
constexpr ParamSpec NOP{ADDRESS, 0, Rule::Given, ArgKind::Any};
// A link parameter always fills argument 0, using the Link rule with no kind check.
constexpr ParamSpec LINK(SysKw k) { return P(k, 0, Rule::Link); }

// One row per SysFunc, in that order.
const RowSpec kRows[SYS_FUNC_COUNT] = {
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

}  // namespace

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
  // Filled with setdefault in dispatch order. If two CommandId members had the same value, the
  // earlier one, e.g. ASSIGNMENT at 0, would keep that id.
  py::dict commandIndex;  // command id -> position in dispatch order (first wins)
  struct {  // command ids, in dispatch order
    QOR_FIELD(ASSIGNMENT) QOR_FIELD(IF) QOR_FIELD(ELIF) QOR_FIELD(ELSE) QOR_FIELD(LOOP)
    QOR_FIELD(BREAK) QOR_FIELD(WAIT) QOR_FIELD(CALLFUNC) QOR_FIELD(TERMINATE) QOR_FIELD(READ)
    QOR_FIELD(WRITE)
  } cmd;
  struct {
    QOR_NAMES(QOR_FIELD)
  } n;
#undef QOR_FIELD
  // Values of the host's constant classes, compared with node fields by text equality.
  py::object assignInput, assignVar;                    // ValueAssignType
  py::object loopCount, loopVar, loopAlways;            // LoopType
  py::object waitTime, waitCondition;                   // WaitType
  std::array<py::object, 6> operators;                  // Operator, table order
  py::object tModbus, tTcp, tMqtt, tMelsec, tBle;       // ProgramVarType
  std::array<py::object, SYS_FUNC_COUNT> sysFuncs;      // SysFuncName
  // Method names to call on deviceCaller, at the same index as the SysFuncName member they serve.
  std::array<py::object, SYS_FUNC_COUNT> sysMethods;    // DeviceCaller operation names
  std::array<py::object, SYS_KW_COUNT> sysKeywords;     // SysFuncKeyword
  py::object empty, array, assignTypeKey, minusOne, json;
  std::array<py::object, 6> symbols;  // "==", "!=", ">=", "<=", ">", "<"
};

// The keys are rebuilt only when the program generation has changed since the last build. Callers
// hold the shared_ptr for the whole call, so an Engine still running on older keys keeps them
// alive after a newer set replaces engineKeys_.
std::shared_ptr<const FlowConductor::EngineKeys> FlowConductor::engineKeys() {
  // engineKeysGeneration_ starts at all ones, which differs from generation's starting 0, so the
  // first call always builds.
  if (engineKeys_ && engineKeysGeneration_ == generation) return engineKeys_;
  auto k = std::make_shared<EngineKeys>();
  HostRef& h = host();
  // Each attr read raises AttributeError if the host class lacks the member. Since engineKeys_ is
  // only replaced at the end, a failed build leaves the cache as it was, and the next call tries
  // again.
  auto zan = h.cls("const.zanJsonKeyword", "ZANJsonKeyword");
#define QOR_READ(name) k->z.name = zan.attr(#name);
  QOR_ZAN_KEYS(QOR_READ)
#undef QOR_READ
  auto cmd = h.cls("const.commandId", "CommandId");
  // The IF/ELIF/ELSE/BREAK ids are the module's constants when it has them.
  py::object mod = h.module("manager.flowConductor");
  // The module's _CMD_ attributes are copied from CommandId when the module loads. Preferring them
  // lets a value assigned to one of them on the module take effect here.
  auto modConst = [&](const char* constName, const char* member) {
    return py::hasattr(mod, constName) ? mod.attr(constName) : cmd.attr(member);
  };
  k->cmd.ASSIGNMENT = cmd.attr("ASSIGNMENT");
  k->cmd.IF = modConst("_CMD_IF", "IF");
  k->cmd.ELIF = modConst("_CMD_ELIF", "ELIF");
  k->cmd.ELSE = modConst("_CMD_ELSE", "ELSE");
  k->cmd.LOOP = cmd.attr("LOOP");
  k->cmd.BREAK = modConst("_CMD_BREAK", "BREAK");
  k->cmd.WAIT = cmd.attr("WAIT");
  k->cmd.CALLFUNC = cmd.attr("CALLFUNC");
  k->cmd.TERMINATE = cmd.attr("TERMINATE");
  k->cmd.READ = cmd.attr("READ");
  k->cmd.WRITE = cmd.attr("WRITE");
  {
    const py::object* order[] = {&k->cmd.ASSIGNMENT, &k->cmd.IF,    &k->cmd.ELIF,
                                 &k->cmd.ELSE,       &k->cmd.LOOP,  &k->cmd.BREAK,
                                 &k->cmd.WAIT,       &k->cmd.CALLFUNC, &k->cmd.TERMINATE,
                                 &k->cmd.READ,       &k->cmd.WRITE};
    // PyDict_SetDefault returns a borrowed pointer to the kept value, or null with an error set.
    for (int i = 0; i < 11; ++i)
      if (PyDict_SetDefault(k->commandIndex.ptr(), order[i]->ptr(), py::int_(i).ptr()) == nullptr)
        fail();
  }
#define QOR_NAME(name) k->n.name = internStr(#name);
  QOR_NAMES(QOR_NAME)
#undef QOR_NAME
  auto vat = h.cls("const.valueAssignType", "ValueAssignType");
  k->assignInput = vat.attr("INPUT");
  k->assignVar = vat.attr("VAR");
  auto lt = h.cls("const.loopType", "LoopType");
  k->loopCount = lt.attr("COUNT");
  k->loopVar = lt.attr("VAR");
  k->loopAlways = lt.attr("ALWAYS");
  auto wt = h.cls("const.waitType", "WaitType");
  k->waitTime = wt.attr("TIME");
  k->waitCondition = wt.attr("CONDITION");
  auto op = h.cls("const.operator", "Operator");
  // Operator members and symbols share one order, the order of applyRow's comparison table. Row i
  // of one thus means row i of the other.
  const char* opNames[6] = {"EQUAL", "NOT_EQUAL", "BIG_OR_EQUAL", "SMALL_OR_EQUAL", "BIG", "SMALL"};
  const char* symbols[6] = {"==", "!=", ">=", "<=", ">", "<"};
  for (int i = 0; i < 6; ++i) {
    k->operators[i] = op.attr(opNames[i]);
    k->symbols[i] = internStr(symbols[i]);
  }
  auto pvt = h.cls("const.programVarType", "ProgramVarType");
  k->tModbus = pvt.attr("TYPE_MODBUS_TCP");
  k->tTcp = pvt.attr("TYPE_TCP_IP");
  k->tMqtt = pvt.attr("TYPE_MQTT");
  k->tMelsec = pvt.attr("TYPE_MELSEC_PLC");
  k->tBle = pvt.attr("TYPE_BLE");
  auto sfn = h.cls("const.sysFuncName", "SysFuncName");
  const char* sysNames[] = {
#define QOR_STR(name) #name,
      QOR_SYS_FUNCS(QOR_STR)};
  // Each name is read from SysFuncName by the enum's own spelling. A member missing from the host
  // class makes the whole build fail.
  for (int i = 0; i < SYS_FUNC_COUNT; ++i) {
    k->sysFuncs[i] = sfn.attr(sysNames[i]);
    k->sysMethods[i] = internStr(kRows[i].method);
  }
  auto sfk = h.cls("const.sysFuncKeyword", "SysFuncKeyword");
  const char* kwNames[] = {QOR_SYS_KEYWORDS(QOR_STR)};
#undef QOR_STR
  for (int i = 0; i < SYS_KW_COUNT; ++i) k->sysKeywords[i] = sfk.attr(kwNames[i]);
  k->empty = internStr("");
  k->array = internStr("Array");
  k->assignTypeKey = internStr("assignType");
  // One shared -1 object serves as the MinusOne default of every row.
  k->minusOne = steal(PyLong_FromLong(-1));
  // The json module is used only by textForm for the MQTT diagnostic lines.
  k->json = py::module_::import("json");
  // The new keys are published only after every read above has succeeded.
  engineKeys_ = std::move(k);
  engineKeysGeneration_ = generation;
  return engineKeys_;
}

namespace {

using Keys_ = FlowConductor::EngineKeys;
// TreeNone stands for a tree type matching none of the three constants; nodes routed under it are
// not run.
enum Tree { TreeProgram, TreeEvent, TreeFunc, TreeNone };

// ------------------------------------------------------------ host flags

// The host's flags, read now (HostRef keeps the fast path for hot loops).
inline bool runningIsTrue(const Keys_& k) {
  return host().flagEquals(k.n.isRunningZANProgram.ptr(), true);
}
// Loops that continue while the program runs test "not false". Loops that wait for data test
// "true". The two tests are kept apart wherever they appear.
inline bool runningIsFalse(const Keys_& k) {
  return host().flagEquals(k.n.isRunningZANProgram.ptr(), false);
}
inline bool pausedIsTrue(const Keys_& k) {
  return host().flagEquals(k.n.isPausedZANProgram.ptr(), true);
}

// The 0.1 s polling period shared by the wait, read and write loops.
void sleepTenth() { sleepSeconds(0.1); }
void logLine(const std::string& text) { host().logPrint(text); }

// JSON text of a value for the diagnostic lines (its text form otherwise).
std::string textForm(const Keys_& k, PyObject* v) {
  py::dict kw;
  kw["ensure_ascii"] = py::bool_(false);
  // dumps is looked up on the json module at each call, with the interned name.
  PyObject* dumps = PyObject_GetAttr(k.json.ptr(), k.n.dumps.ptr());
  if (!dumps) fail();
  py::object f = steal(dumps);
  py::tuple args = py::make_tuple(borrow(v));
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kw.ptr());
  if (r) return utf8(steal(r).ptr());
  // a value JSON cannot write; exit requests and interrupts pass
  if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
  PyErr_Clear();
  return strOf(v);
}

Tree treeOf(const Keys_& k, PyObject* treeType) {
  // Compared in this order, so if two tree constants were equal, the earlier tree would win.
  if (textEq(treeType, k.z.TREE_PROGRAM.ptr())) return TreeProgram;
  if (textEq(treeType, k.z.TREE_EVENT.ptr())) return TreeEvent;
  if (textEq(treeType, k.z.TREE_FUNC.ptr())) return TreeFunc;
  return TreeNone;
}

// ------------------------------------------------------------ array-form literal

// A literal of the array-form condition, read as data: integers, reals,
// quoted texts, True/False/None and (nested) lists.
class LiteralReader {
 public:
  // The text is converted to UTF-8 once and scanned by byte. src_ is a borrowed pointer kept only
  // for the error message, so the caller keeps the text alive while the reader exists.
  explicit LiteralReader(PyObject* text) : src_(text), s_(utf8(text)) {}

  py::object read() {
    py::object v = value();
    blanks();
    // Exactly one value may stand in the text, with blanks around it. "1 2" fails here after
    // reading 1.
    if (pos_ != s_.size()) malformed();
    return v;
  }

 private:
  [[noreturn]] void malformed() {
    PyErr_Format(PyExc_ValueError, "malformed literal: %R", src_);
    fail();
  }
  // The extra test on s_[pos_] is needed because strchr also finds the set's terminating NUL.
  // Without it, a NUL byte would count as a blank.
  void blanks() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n\f\v", s_[pos_]) && s_[pos_]) ++pos_;
  }
  bool digit(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // The first non-blank character chooses the reader. Example: "[1, 'a', None]" goes to list(),
  // which calls value() again for 1, 'a' and None.
  py::object value() {
    blanks();
    if (pos_ >= s_.size()) malformed();
    char c = s_[pos_];
    if (c == '[') return list();
    if (c == '\'' || c == '"') return text(c);
    // A sign or a dot also starts a number, so "-3", "+2" and ".5" all go to number().
    if (c == '+' || c == '-' || c == '.' || digit(pos_)) return number();
    for (auto [word, obj] : {std::pair<const char*, PyObject*>{"True", Py_True},
                             {"False", Py_False}, {"None", Py_None}}) {
      std::size_t n = std::strlen(word);
      if (s_.compare(pos_, n, word) == 0) {
        std::size_t after = pos_ + n;
        // A word continued by a letter, digit or underscore is not a keyword: "Truex" and "None_"
        // fail, while "True]" inside a list is read as True.
        if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) ||
                                  s_[after] == '_'))
          break;
        pos_ = after;
        return borrow(obj);
      }
    }
    malformed();
  }

  py::object list() {
    // The guard bounds the nesting depth, so e.g. thousands of opening brackets raise
    // RecursionError.
    RecursionGuard guard;
    ++pos_;  // '['
    py::object out = steal(PyList_New(0));
    blanks();
    // An empty list may have blanks inside: "[]" and "[ ]" both give [].
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    for (;;) {
      py::object v = value();
      if (PyList_Append(out.ptr(), v.ptr()) < 0) fail();
      blanks();
      if (pos_ >= s_.size()) malformed();
      if (s_[pos_] == ']') {
        ++pos_;
        return out;
      }
      // After an item only ',' or ']' may follow. "[1 2]" fails here, and "[,]" fails in value()
      // at the comma.
      if (s_[pos_] != ',') malformed();
      ++pos_;
      blanks();
      // One trailing comma is accepted, so "[1, 2,]" gives [1, 2], as Python's own list literal
      // does.
      if (pos_ < s_.size() && s_[pos_] == ']') {  // trailing comma
        ++pos_;
        return out;
      }
    }
  }

  py::object text(char quote) {
    std::string out;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        // The bytes come from a UTF-8 text plus ASCII escape results, so strict decoding sees
        // well-formed UTF-8.
        return steal(PyUnicode_DecodeUTF8(out.data(), out.size(), "strict"));
      }
      // Only \n, \t, \r, \\, \' and \" are translated. Any other escape keeps both characters:
      // 'a\qb' reads as the four characters a, \, q, b. A backslash as the last byte is copied,
      // and the missing closing quote then makes the literal malformed.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[++pos_];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': case '\'': case '"': out += e; break;
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    // The text ended before the closing quote.
    malformed();
  }

  py::object number() {
    std::string tok;
    if (s_[pos_] == '+' || s_[pos_] == '-') {
      tok += s_[pos_++];
      // The sign is kept in tok and blanks after it are skipped, so "- 5" reads as -5.
      blanks();  // a sign may stand apart from its digits
    }
    std::size_t start = pos_;
    std::size_t digits = 0;
    while (digit(pos_)) ++pos_, ++digits;
    bool real = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (digit(pos_)) ++pos_, ++digits;
    }
    if (digits == 0) malformed();
    // An exponent makes the number real and needs at least one digit: "1e3" gives 1000.0, "1e"
    // fails.
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) malformed();
      while (digit(pos_)) ++pos_;
    }
    tok += s_.substr(start, pos_ - start);
    if (real) {
      // With no overflow exception given, an out-of-range value becomes an infinity rather than an
      // error: "1e999" reads as inf.
      double d = PyOS_string_to_double(tok.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) fail();
      return steal(PyFloat_FromDouble(d));
    }
    // Only ASCII digits with an optional sign reach this call, e.g. "-42" gives the int -42 of any
    // size.
    return steal(PyLong_FromString(tok.c_str(), nullptr, 10));
  }

  PyObject* src_;
  std::string s_;
  std::size_t pos_ = 0;
};

// list[start:end] with Python's slice rules.
py::object sliceOf(PyObject* list, PyObject* start, PyObject* end) {
  // Slicing clamps out-of-range bounds as Python does. For a list of 4, start 2 and end 7 give the
  // two items at 2 and 3; a negative start counts from the end.
  py::object sl = steal(PySlice_New(start, end, nullptr));
  return steal(PyObject_GetItem(list, sl.ptr()));
}

// ------------------------------------------------------------ the interpreter

class Engine {
 public:
  // A short-lived interpreter built for one outer call. spin_ is its own checkpoint counter,
  // shared by every node that call runs.
  Engine(FlowConductor& fc, const Keys_& k) : fc_(fc), k_(k) {}

  // Node entry for one tree (running flag, enabled flag, current id, depth).
  // runningTested: the caller has just found the running flag not false,
  // with the GIL held since and no Python code run in between.
  void enter(Tree tree, PyObject* node, bool runningTested = false) {
    // A caller that has just tested the running flag passes true, so the flag is not read twice in
    // a row.
    if (!runningTested && runningIsFalse(k_)) return;
    py::object enabled = item(node, k_.z.DEFAULT_ENABLE.ptr());
    // A node whose enable field equals False is skipped without becoming the current node. The
    // field must still be present, or KeyError is raised.
    if (eqFalse(enabled.ptr())) return;
    py::object idObj = item(node, k_.z.DEFAULT_NODE_ID.ptr());
    expectIntStrict(idObj.ptr());
    int overflow = 0;
    // The id must be an exact int, not None or bool. overflow is set for values beyond long
    // instead of raising, and is handled with the range test below.
    long id = PyLong_AsLongAndOverflow(idObj.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) fail();
    std::vector<long>* depths;
    switch (tree) {
      case TreeProgram:
        // The current id is stored before the range test, so an id that then fails is still the
        // one shown as current. Relaxed order is enough because the status reader needs only the
        // value itself.
        fc_.curProgramNodeId.store(id, std::memory_order_relaxed);
        depths = &fc_.programNodeDepthList;
        break;
      case TreeEvent:
        fc_.curEventNodeId.store(id, std::memory_order_relaxed);
        depths = &fc_.eventNodeDepthList;
        break;
      case TreeFunc:
        fc_.curFunctionNodeId.store(id, std::memory_order_relaxed);
        depths = &fc_.userFuncNodeDepthList;
        break;
      default: return;
    }
    // The same error as a Python list index, but negative ids are refused rather than counted from
    // the end. Example: with a depth list of 11 entries (ids 0 to 10), id 11 fails.
    if (overflow || id < 0 || static_cast<std::size_t>(id) >= depths->size()) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      fail();
    }
    // Ids that no node has hold -1 here. An IF chain node reached with that depth fails in
    // ifEntry's range test.
    long depth = (*depths)[id];
    spinTick(spin_);
    run(tree, node, depth);
  }

  void route(Tree tree, PyObject* child, bool runningTested = false) {
    // The child must be a dict even under an unknown tree, since the check comes before the tree
    // test.
    checkArg(child, Kind::Dict, "node");
    if (tree == TreeNone) return;
    enter(tree, child, runningTested);
  }

  // The node interpreter: pause gate, then the command.  The tree (from the
  // tree type) selects the IF-chain list and routes the children.
  void run(Tree tree, PyObject* node, long depth) {
    // Children reach run() again through route and enter, so each nesting level takes one step of
    // the recursion limit.
    RecursionGuard guard;
    // A node held at the gate while the program was stopped is not run.
    if (!pauseGate()) return;
    py::object cmdObj = item(node, k_.z.DEFAULT_CMD_ID.ptr());
    PyObject* cmd = cmdObj.ptr();
    expectText(cmd);
    // the first command (in dispatch order) whose id equals the node's
    PyObject* index = PyDict_GetItemWithError(k_.commandIndex.ptr(), cmd);
    if (!index) {
      if (PyErr_Occurred()) fail();
      return;  // any other command id: nothing
    }
    // Positions follow the dispatch order that built commandIndex, so case i here must match entry
    // i of that order.
    switch (PyLong_AsLong(index)) {
      case 0: assignment(node); break;
      case 1: ifNode(tree, node, depth); break;
      case 2: elifNode(tree, node, depth); break;
      case 3: elseNode(tree, node, depth); break;
      case 4: loopNode(tree, node); break;
      // BREAK only sets the flag. The innermost enclosing LOOP sees it between children or at its
      // next pass, and clears it.
      case 5: fc_.doLoopBreak = true; break;
      case 6: waitNode(node); break;
      case 7: callFunc(node); break;
      // TERMINATE clears the host's running flag. Every loop and child walk then finds it false
      // and stops.
      case 8: host().setFlag("isRunningZANProgram", false); break;
      case 9: readNode(node); break;
      case 10: writeNode(node); break;
    }
  }

  // ---------------------------------------------------------- conditions

  bool condition(PyObject* node) {
    // A node is a comparison of a left variable with a right value. Whether "Array" appears in the
    // left type chooses between a scalar comparison and a comparison of list slices.
    checkArg(node, Kind::Dict, "node");
    const auto& z = k_.z;
    py::object left = named(node, z.IF_LEFT_VAR_NAME);
    py::object rightKind = textField(node, z.IF_RIGHT_VAR_TYPE);
    py::object op = textField(node, z.IF_OPERATOR);
    py::object leftType = item(node, z.IF_LEFT_VAR_TYPE.ptr());
    // Scalar form: the left variable's value against the right side. The right side is another
    // variable's value for VAR, the node's literal field for INPUT, and None for any other kind.
    if (!containsArray(leftType.ptr(), k_.array.ptr())) {
      py::object lv = call0(left.ptr(), k_.n.getValue.ptr());
      py::object rv;
      if (textEq(rightKind.ptr(), k_.assignVar.ptr()))
        rv = call0(named(node, z.IF_RIGHT_VAR_VALUE).ptr(), k_.n.getValue.ptr());
      else if (textEq(rightKind.ptr(), k_.assignInput.ptr()))
        rv = item(node, z.IF_RIGHT_VAR_VALUE.ptr());
      else
        rv = py::none();
      // The scalar form matches the operator by its symbol text ("==", ">=" ...). The array form
      // matches it against the Operator constants.
      return scalarCompare(lv.ptr(), rv.ptr(), op.ptr());
    }
    // array form
    py::object startKind = item(node, z.IF_LEFT_VAR_ARR_START_INDEX_TYPE.ptr());
    py::object start;
    // The start index comes from the node for INPUT or from a variable for VAR, and is 0 for any
    // other kind.
    if (textEq(startKind.ptr(), k_.assignInput.ptr()))
      start = item(node, z.IF_LEFT_VAR_ARR_START_INDEX_VALUE.ptr());
    else if (textEq(startKind.ptr(), k_.assignVar.ptr()))
      start = call0(named(node, z.IF_LEFT_VAR_ARR_START_INDEX_VAR_NAME).ptr(),
                    k_.n.getValue.ptr());
    else
      start = steal(PyLong_FromLong(0));
    expectIntStrict(start.ptr());
    py::object length = item(node, z.IF_LEFT_VAR_ARR_DATA_LEN.ptr());
    // Example: start 2 and length 3 give end 5, so the slice [2:5] of the left list is compared.
    // Both bounds must be exact ints.
    py::object end = steal(PyNumber_Add(start.ptr(), length.ptr()));
    expectIntStrict(end.ptr());
    py::object leftValue = call0(left.ptr(), k_.n.getValue.ptr());
    // PyList_Check also accepts list subclasses, which slice as lists.
    if (!PyList_Check(leftValue.ptr())) expected("list", leftValue.ptr());
    py::object leftList = sliceOf(leftValue.ptr(), start.ptr(), end.ptr());
    py::object rightList;
    if (textEq(rightKind.ptr(), k_.assignInput.ptr())) {
      py::object text = item(node, z.IF_RIGHT_VAR_VALUE.ptr());
      if (!PyUnicode_Check(text.ptr())) expected("unicode", text.ptr());
      // The right side is typed text read as a literal. A non-list literal becomes a one-item
      // list, so "5" compares as [5] and "[1, 2]" as [1, 2].
      py::object lit = LiteralReader(text.ptr()).read();
      if (PyList_CheckExact(lit.ptr())) {
        rightList = lit;
      } else {
        rightList = steal(PyList_New(1));
        PyList_SET_ITEM(rightList.ptr(), 0, lit.release().ptr());
      }
    } else if (textEq(rightKind.ptr(), k_.assignVar.ptr())) {
      // A variable on the right has its own start index but uses the left's length, so both slices
      // cover the same number of positions.
      py::object rstart = item(node, z.IF_RIGHT_VAR_ARR_START_INDEX.ptr());
      expectIntStrict(rstart.ptr());
      py::object rend = steal(PyNumber_Add(rstart.ptr(), length.ptr()));
      expectIntStrict(rend.ptr());
      py::object rv = call0(named(node, z.IF_RIGHT_VAR_VALUE).ptr(),
                            k_.n.getValue.ptr());
      if (!PyList_Check(rv.ptr())) expected("list", rv.ptr());
      rightList = sliceOf(rv.ptr(), rstart.ptr(), rend.ptr());
    } else {
      // Any other right kind compares against an empty list.
      rightList = steal(PyList_New(0));
    }
    // Lists compare item by item, as Python orders sequences: [1, 2] > [1] is true, [1, 2] == [1,
    // 3] is false.
    return compareByOperator(leftList.ptr(), rightList.ptr(), op.ptr());
  }

  bool compareByOperator(PyObject* l, PyObject* r, PyObject* op) {
    // An operator equal to none of the six Operator members yields false rather than an error.
    checkArg(op, Kind::Str, "operator");
    for (int i = 0; i < 6; ++i)
      if (textEq(op, k_.operators[i].ptr())) return applyRow(i, l, r);
    return false;
  }

 private:
  static bool applyRow(int row, PyObject* l, PyObject* r) {
    // NOT_EQUAL is computed with Py_EQ and the result flipped, so != always means "not ==" here,
    // whatever __ne__ a value defines.
    static constexpr int ops[6] = {Py_EQ, Py_EQ, Py_GE, Py_LE, Py_GT, Py_LT};
    int res = PyObject_RichCompareBool(l, r, ops[row]);
    if (res < 0) fail();
    return row == 1 ? res == 0 : res == 1;
  }

  // Leading and trailing white space is removed from the operator text first, so " >= " matches
  // ">=". Any text outside the six symbols yields false.
  bool scalarCompare(PyObject* l, PyObject* r, PyObject* op) {
    checkArg(op, Kind::Str, "operator");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(op, &n);
    if (!p) fail();
    std::string_view sym(p, n);
    bool ascii = PyUnicode_IS_ASCII(op);
    py::object stripped;
    if (ascii) {  // the white space that str.strip removes
      // Py_UNICODE_ISSPACE is the test str.strip uses, so this ASCII fast path strips exactly what
      // strip() would.
      auto blank = [](char c) { return Py_UNICODE_ISSPACE(static_cast<unsigned char>(c)); };
      while (!sym.empty() && blank(sym.front())) sym.remove_prefix(1);
      while (!sym.empty() && blank(sym.back())) sym.remove_suffix(1);
    } else {
      // A non-ASCII operator is stripped by Python. stripped owns the text, so it keeps the UTF-8
      // buffer that sym points into alive.
      stripped = call0(op, k_.n.strip.ptr());
      sym = utf8View(stripped.ptr());
    }
    static constexpr const char* symbols[6] = {"==", "!=", ">=", "<=", ">", "<"};
    for (int i = 0; i < 6; ++i)
      if (sym == symbols[i]) return applyRow(i, l, r);
    return false;  // no such comparison
  }

  // The view points into the text's cached UTF-8 form and is valid only as long as the text lives.
  static std::string_view utf8View(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) fail();
    return std::string_view(p, n);
  }

  // ---------------------------------------------------------- helpers

  // The variable table's entry for name.
  py::object var(PyObject* name) { return item(fc_.userVarList.ptr(), name); }
  // The variable table's entry named by the node's field.
  py::object named(PyObject* node, const py::object& key) { return var(item(node, key.ptr()).ptr()); }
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

  // Returns false when the node must not run: it was held at the gate and
  // the program was stopped meanwhile.
  bool pauseGate() {
    // Fast path: the gate holds only while the program is both running and paused.
    if (!pausedIsTrue(k_) || !runningIsTrue(k_)) return true;
    auto last = Clock::now();
    // This is a spin wait with no sleep. spinTick with a period of 1 checks the clock on every
    // pass and hands the GIL over once per millisecond.
    while (runningIsTrue(k_) && pausedIsTrue(k_)) {
      auto now = Clock::now();
      if (now - last > std::chrono::seconds(1)) {
        long id = fc_.curProgramNodeId.load(std::memory_order_relaxed);
        // The program tree's current id is shown 1-based, once a second at most, even when the
        // paused node belongs to an event or function tree.
        logLine("Paused in No." + std::to_string(id + 1) + " Node");
        last = now;
      }
      spinTick(spin_, 1);
    }
    // Returning the running flag at the end means a stop issued during the pause cancels this
    // node.
    return runningIsTrue(k_);
  }

  // One flag per depth and per tree. Every IF chain at the same depth of a tree shares a slot, and
  // each IF overwrites it.
  std::vector<char>* ifList(Tree tree) {
    switch (tree) {
      case TreeProgram: return &fc_.ifExecutionListInProgram;
      case TreeEvent: return &fc_.ifExecutionListInEvent;
      case TreeFunc: return &fc_.ifExecutionListInUserFunc;
      default: return nullptr;
    }
  }
  bool ifEntry(Tree tree, long depth) {
    auto* l = ifList(tree);
    if (!l) return false;
    // A depth of -1 or beyond the list raises as a Python list index would. The list sizes are set
    // outside this file.
    if (depth < 0 || static_cast<std::size_t>(depth) >= l->size()) indexError();
    return (*l)[depth] != 0;
  }
  void setIfEntry(Tree tree, long depth, bool v) {
    auto* l = ifList(tree);
    if (!l) return;
    if (depth < 0 || static_cast<std::size_t>(depth) >= l->size()) indexError();
    (*l)[depth] = v;
  }
  [[noreturn]] static void indexError() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    fail();
  }

  // Routes each child of the node's child list, in order, while keepGoing()
  // (which tests the running flag for false) holds before each child.
  template <class Cond>
  void children(Tree tree, PyObject* node, Cond keepGoing) {
    // A plain list is walked by index, with its size read again before each child. A child that
    // changes the list is seen as list iteration would see it.
    py::object list = item(node, k_.z.DEFAULT_CHILD_NODE_LIST.ptr());
    if (PyList_CheckExact(list.ptr())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        if (!keepGoing()) return;
        py::object child = borrow(PyList_GET_ITEM(list.ptr(), i));
        // Passes true because keepGoing has just tested the running flag. The child's enter
        // therefore does not read it again.
        route(tree, child.ptr(), true);
      }
      return;
    }
    forEach(list.ptr(), [&](PyObject* child) {
      if (!keepGoing()) return false;
      route(tree, child, true);
      return true;
    });
  }

  void branch(Tree tree, PyObject* node) {
    // A branch stops before the next child once the running flag is false.
    children(tree, node, [this] { return !runningIsFalse(k_); });
  }

  // ---------------------------------------------------------- commands

  void assignment(PyObject* node) {
    const auto& z = k_.z;
    py::object target = named(node, z.ASSIGN_VAR_NAME);
    py::object op = textField(node, z.ASSIGN_VAR_MATH_OPERATOR);
    py::object kind = textField(node, z.ASSIGN_TYPE);
    // Only an exact, empty text operator means a plain store. Any other operator, None included,
    // goes to mathOperate.
    bool plain = PyUnicode_CheckExact(op.ptr()) && PyUnicode_GET_LENGTH(op.ptr()) == 0;
    bool input = textEq(kind.ptr(), k_.assignInput.ptr());
    bool fromVar = !input && textEq(kind.ptr(), k_.assignVar.ptr());
    if (!plain) {
      py::object value;
      // The operand is the node's literal for INPUT or the source variable's value for VAR. With
      // any other kind nothing is done.
      if (input) value = item(node, z.ASSIGN_VAR_VALUE.ptr());
      else if (fromVar) value = sourceValue(node);
      else return;
      callN<2>(target.ptr(), k_.n.mathOperate.ptr(), {op.ptr(), value.ptr()});
      return;
    }
    if (input) {
      py::object varType = item(node, z.ASSIGN_VAR_TYPE.ptr());
      // Array store: the values list is written from the start index on. Example: start 2 and [7,
      // 8, 9] give setListValue(2, 5, [7, 8, 9]).
      if (containsArray(varType.ptr(), k_.array.ptr())) {
        py::object values = listField(node, z.ASSIGN_VAR_VALUE);
        py::object startKind = textField(node, z.ASSIGN_VAR_ARR_START_INDEX_TYPE);
        py::object start = steal(PyLong_FromLong(0));
        if (textEq(startKind.ptr(), k_.assignInput.ptr())) {
          // A typed start goes through int(), so a text "3" or a real 3.7 both become 3.
          start = steal(PyNumber_Long(item(node, z.ASSIGN_VAR_ARR_START_INDEX_VALUE.ptr()).ptr()));
        } else if (textEq(startKind.ptr(), k_.assignVar.ptr())) {
          start = call0(named(node, z.ASSIGN_VAR_ARR_START_INDEX_VAR_NAME).ptr(),
                        k_.n.getValue.ptr());
          // A variable's start must be an int or None. None then fails at the addition below.
          expectInt(start.ptr());
        }
        Py_ssize_t n = PyObject_Length(values.ptr());
        if (n < 0) fail();
        py::object count = steal(PyLong_FromSsize_t(n));
        py::object end = steal(PyNumber_Add(start.ptr(), count.ptr()));
        callN<3>(target.ptr(), k_.n.setListValue.ptr(), {start.ptr(), end.ptr(), values.ptr()});
      } else {
        py::object value = item(node, z.ASSIGN_VAR_VALUE.ptr());
        call1(target.ptr(), k_.n.setValue.ptr(), value.ptr());
      }
    } else if (fromVar) {
      py::object value = sourceValue(node);
      call1(target.ptr(), k_.n.setValue.ptr(), value.ptr());
    }
  }

  // The value of the variable named by the node's read field, fetched at the moment of the store.
  py::object sourceValue(PyObject* node) {
    py::object src = named(node, k_.z.ASSIGN_READ_VAR_NAME);
    return call0(src.ptr(), k_.n.getValue.ptr());
  }

  void ifNode(Tree tree, PyObject* node, long depth) {
    bool r = condition(node);
    // The IF records its result at its depth, which opens or closes the chain for the ELIF and
    // ELSE siblings after it.
    setIfEntry(tree, depth, r);
    if (r) branch(tree, node);
  }

  void elifNode(Tree tree, PyObject* node, long depth) {
    // An ELIF is skipped once a branch of its chain has run. Otherwise its own result replaces the
    // flag. Example: IF false, ELIF true, ELSE gives flags false then true, and the ELSE is
    // skipped.
    if (ifEntry(tree, depth)) return;
    bool r = condition(node);
    setIfEntry(tree, depth, r);
    if (r) branch(tree, node);
  }

  void elseNode(Tree tree, PyObject* node, long depth) {
    // ELSE reads the flag and leaves it unchanged.
    if (!ifEntry(tree, depth)) branch(tree, node);
  }

  void loopNode(Tree tree, PyObject* node) {
    const auto& z = k_.z;
    py::object type = textField(node, z.LOOP_TYPE);
    bool always = false;
    py::object countObj;
    // COUNT takes the count from the node and VAR from a variable's value. ALWAYS repeats until
    // stopped or broken. Any other type does nothing.
    if (textEq(type.ptr(), k_.loopCount.ptr())) {
      countObj = item(node, z.LOOP_COUNT.ptr());
    } else if (textEq(type.ptr(), k_.loopVar.ptr())) {
      countObj = call0(named(node, z.LOOP_VAR_NAME).ptr(), k_.n.getValue.ptr());
    } else if (textEq(type.ptr(), k_.loopAlways.ptr())) {
      always = true;
    } else {
      return;
    }
    long long count = 0;
    if (!always) {
      expectIntStrict(countObj.ptr());
      int overflow = 0;
      count = PyLong_AsLongLongAndOverflow(countObj.ptr(), &overflow);
      if (count == -1 && PyErr_Occurred()) fail();
      // A count too large for long long is treated as endless. A hugely negative count gives no
      // passes, as any count of 0 or below does.
      if (overflow > 0) always = true;  // more passes than can ever be made
      if (overflow < 0) count = 0;
    }
    long long done = 0;
    while (always || done < count) {
      // Both the stop and the BREAK flag are tested at the top of every pass. A BREAK consumed
      // here ends the loop without another pass.
      if (runningIsFalse(k_)) return;
      if (fc_.doLoopBreak) {
        fc_.doLoopBreak = false;
        return;
      }
      // Within a pass, a BREAK raised by a child stops the remaining children of that pass.
      children(tree, node, [this] { return !runningIsFalse(k_) && !fc_.doLoopBreak; });
      ++done;
      spinTick(spin_);
    }
    // a BREAK that cut the last pass short is consumed by this loop
    if (done > 0 && fc_.doLoopBreak) fc_.doLoopBreak = false;
  }

  void waitNode(PyObject* node) {
    py::object kind = textField(node, k_.z.WAIT_OPTION);
    if (textEq(kind.ptr(), k_.waitTime.ptr())) {
      // Time is measured from before the value is read, and the result is as fine as the 0.1 s
      // poll. A wait of 0.25 s returns at about 0.3 s.
      auto start = Clock::now();
      py::object t = item(node, k_.z.WAIT_TIME_VALUE.ptr());
      // A real or an int is accepted. PyLong_Check also lets a bool through, read as 0 or 1
      // seconds.
      if (!PyFloat_Check(t.ptr()) && !PyLong_Check(t.ptr()))
        expected("float", t.ptr());
      double seconds = PyFloat_AsDouble(t.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) fail();
      for (;;) {
        if (runningIsFalse(k_)) return;
        std::chrono::duration<double> passed = Clock::now() - start;
        if (passed.count() > seconds) return;
        sleepTenth();
      }
    } else if (textEq(kind.ptr(), k_.waitCondition.ptr())) {
      for (;;) {
        // The condition is tested before the running flag, so a condition that holds ends the wait
        // even after a stop. Every error in the condition ends the thread.
        if (condition(node)) return;
        if (runningIsFalse(k_)) return;
        sleepTenth();
      }
    }
  }

  void callFunc(PyObject* node) {
    py::object name = textField(node, k_.z.FUNC_NAME);
    // The catalogue is asked for again at each call. Its first entry whose getFuncName() equals
    // the node's name ends the walk, which marks the name as a system function.
    py::object catalogue = call0(fc_.deviceCaller.ptr(), k_.n.getSysFuncList.ptr());
    bool system = !forEachItem(catalogue.ptr(), [&](PyObject* entry) {
      py::object funcName = call0(entry, k_.n.getFuncName.ptr());
      int eq = PyObject_RichCompareBool(funcName.ptr(), name.ptr(), Py_EQ);
      if (eq < 0) fail();
      return eq == 0;
    });
    if (system) {
      fc_.runSystemFunc(node);
      return;
    }
    // A name found neither in the catalogue nor in the user function table is skipped silently.
    PyObject* fn = PyDict_GetItemWithError(fc_.userFuncList.ptr(), name.ptr());
    if (!fn) {
      if (PyErr_Occurred()) fail();
      return;
    }
    py::object callable = borrow(fn);
    // The callable takes no arguments and its result is discarded.
    steal(PyObject_CallNoArgs(callable.ptr()));
    // The function's current id is reset only after a normal return; a thrown error leaves it set.
    fc_.curFunctionNodeId.store(-1, std::memory_order_relaxed);
  }

  // ---------------------------------------------------------- READ / WRITE

  void readNode(PyObject* node) {
    const auto& z = k_.z;
    py::object kind = textField(node, z.READ_VAR_TYPE);
    // The variable to store into is resolved first, so a missing name raises even for a read type
    // that matches nothing below.
    py::object save = named(node, z.SAVE_VAR_NAME);
    if (textEq(kind.ptr(), k_.tModbus.ptr())) {
      py::object func = textField(node, z.READ_VAR_MODBUS_FUNC_CODE);
      // The list-or-item choice is made once, from the value the save variable holds before
      // reading. Example: a save variable holding 0 and a read returning [17, 18] stores 17.
      bool wholeList = PyList_CheckExact(call0(save.ptr(), k_.n.getValue.ptr()).ptr());
      py::object link = named(node, z.READ_VAR_NAME);
      py::object addr = intField(node, z.READ_VAR_MODBUS_ADDR);
      py::object num = intField(node, z.READ_VAR_MODBUS_DATA_NUM);
      readLoop(save, "modbus 변수 read 실패", [&]() -> py::object {
        // read(function code, address, count) gives a list, or None for a failed read, which
        // readLoop retries.
        py::object r = callN<3>(link.ptr(), k_.n.read.ptr(), {func.ptr(), addr.ptr(), num.ptr()});
        expectList(r.ptr());
        if (r.is_none() || wholeList) return r;
        return steal(PySequence_GetItem(r.ptr(), 0));
      });
    } else if (textEq(kind.ptr(), k_.tTcp.ptr())) {
      py::object link = named(node, z.READ_VAR_NAME);
      readLoop(save, "TCP/IP 변수 read 실패", [&] {
        py::object r = call0(link.ptr(), k_.n.read.ptr());
        expectText(r.ptr());
        return r;
      });
    } else if (textEq(kind.ptr(), k_.tMqtt.ptr())) {
      mqttRead(node, save);
    } else if (textEq(kind.ptr(), k_.tMelsec.ptr())) {
      py::object link = named(node, z.READ_VAR_NAME);
      py::object head = textField(node, z.READ_VAR_PLC_ADDR);
      py::object num = intField(node, z.READ_VAR_PLC_DATA_NUM);
      readLoop(save, "PLC 변수 read 실패", [&] {
        py::object r = callN<2>(link.ptr(), k_.n.read.ptr(), {head.ptr(), num.ptr()});
        expectList(r.ptr());
        return r;
      });
    } else if (textEq(kind.ptr(), k_.tBle.ptr())) {
      py::object link = named(node, z.READ_VAR_NAME);
      // Old packets are cleared first, so only data arriving after this node starts is stored.
      call0(link.ptr(), k_.n.clearReadPacket.ptr());
      int empty = 0;
      while (runningIsTrue(k_)) {
        py::object r = call0(link.ptr(), k_.n.read.ptr());
        if (r.is_none()) {
          sleepTenth();
          // After five empty reads in a row (about 0.5 s) the link's reWrite is called and the
          // count starts again.
          if (++empty == 5) {
            empty = 0;
            call0(link.ptr(), k_.n.reWrite.ptr());
          }
          continue;
        }
        // Anything other than bytes, bytearray or None is a type error that ends the thread.
        if (!PyBytes_CheckExact(r.ptr()) && !PyByteArray_CheckExact(r.ptr()))
          expected("bytes", r.ptr());
        call1(save.ptr(), k_.n.setValue.ptr(), r.ptr());
        return;
      }
    }
  }

  template <class Try>
  void readLoop(const py::object& save, const char* failLine, Try tryRead) {
    // Retries every 0.1 s, logging each failed read, until a value arrives or the program stops.
    // When stopped, the save variable keeps its old value.
    while (runningIsTrue(k_)) {
      py::object r = tryRead();
      if (r.is_none()) {
        sleepTenth();
        logLine(failLine);
        continue;
      }
      call1(save.ptr(), k_.n.setValue.ptr(), r.ptr());
      return;
    }
  }

  // WRITE: the node's fields of each link kind, in the order they are read;
  // the link variable is one of them, the others are the write's arguments.
  enum class F : std::uint8_t { Link, Text, Int, List };
  void writeNode(PyObject* node) {
    const auto& z = k_.z;
    py::object kind = textField(node, z.WRITE_VAR_TYPE);
    struct Row {
      const py::object* type;
      std::array<std::pair<const py::object*, F>, 4> fields;
      int nfields;
      const char* failLine;
    };
    // Fields are read in the listed order, so a missing field raises KeyError in that order. Each
    // row has exactly one Link field; the rest become write()'s arguments in order.
    const Row rows[] = {
        {&k_.tModbus, {{{&z.WRITE_MODBUS_FUNC_CODE, F::Text}, {&z.WRITE_VAR_NAME, F::Link},
                        {&z.WRITE_MODBUS_ADDR, F::Int}, {&z.WRITE_MODBUS_VALUE_LIST, F::List}}},
         4, "modbus 변수 write 실패"},
        {&k_.tTcp, {{{&z.WRITE_VAR_NAME, F::Link}, {&z.WRITE_VAR_VALUE, F::Text}}}, 2,
         "TCP/IP 변수 write 실패"},
        {&k_.tMqtt, {{{&z.WRITE_VAR_NAME, F::Link}, {&z.WRITE_MQTT_PUBLISH_TOPIC, F::Text},
                      {&z.WRITE_VAR_VALUE, F::Text}}}, 3, "MQTT 변수 write 실패"},
        {&k_.tMelsec, {{{&z.WRITE_VAR_NAME, F::Link}, {&z.WRITE_PLC_ADDR, F::Text},
                        {&z.WRITE_PLC_VALUE_LIST, F::List}}}, 3, "Melsec PLC 변수 write 실패"},
        {&k_.tBle, {{{&z.WRITE_VAR_NAME, F::Link}, {&z.WRITE_VAR_VALUE, F::Text}}}, 2, nullptr},
    };
    for (const Row& row : rows) {
      if (!textEq(kind.ptr(), row.type->ptr())) continue;
      py::object link;
      std::array<py::object, 3> args;
      int nargs = 0;
      for (int i = 0; i < row.nfields; ++i) {
        const auto& [key, f] = row.fields[i];
        switch (f) {
          case F::Link: link = named(node, *key); break;
          case F::Text: args[nargs++] = textField(node, *key); break;
          case F::Int: args[nargs++] = intField(node, *key); break;
          case F::List: args[nargs++] = listField(node, *key); break;
        }
      }
      // Unused argument slots hold null pointers. The count nargs + 1 keeps them out of the call.
      PyObject* stack[4] = {link.ptr(), args[0].ptr(), args[1].ptr(), args[2].ptr()};
      writeLoop(row.failLine, [&] {
        return steal(PyObject_VectorcallMethod(k_.n.write.ptr(), stack,
                                               (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
      });
      return;
    }
  }

  template <class Try>
  void writeLoop(const char* failLine, Try tryWrite) {
    while (runningIsTrue(k_)) {
      py::object r = tryWrite();
      // Any result other than False ends the loop, so None or a number counts as written. Only
      // False triggers the 0.1 s wait and a retry.
      if (!eqFalse(r.ptr())) return;
      sleepTenth();
      // The row with no fail line retries without logging.
      if (failLine) logLine(failLine);
    }
  }

  // ---------------------------------------------------------- MQTT READ

  enum class MqttType { None, String, Bool, Int, Float, StringArray, BoolArray, IntArray, FloatArray };

  // Names after normalising: "boolean" and "bool" are the same type, as are their array forms. Any
  // other name gives None, which mqttRead reports and never stores.
  static MqttType mqttType(const std::string& t) {
    if (t == "string") return MqttType::String;
    if (t == "boolean" || t == "bool") return MqttType::Bool;
    if (t == "int") return MqttType::Int;
    if (t == "float") return MqttType::Float;
    if (t == "stringarray") return MqttType::StringArray;
    if (t == "booleanarray" || t == "boolarray") return MqttType::BoolArray;
    if (t == "intarray") return MqttType::IntArray;
    if (t == "floatarray") return MqttType::FloatArray;
    return MqttType::None;
  }

  // Normalised type text: stripped, lower case, blanks and underscores gone.
  std::string normaliseType(PyObject* typeText) {
    // None is read as the text "None", which normalises to "none" and matches no type. Example: "
    // Int_Array " becomes "intarray".
    py::object t = typeText == Py_None ? py::object(py::str("None")) : borrow(typeText);
    t = call0(t.ptr(), k_.n.strip.ptr());
    t = call0(t.ptr(), k_.n.lower.ptr());
    std::string s = utf8(t.ptr()), out;
    for (char c : s)
      if (c != ' ' && c != '_') out += c;
    return out;
  }

  // bool is excluded from the number types although it is an int subclass, so True is not accepted
  // as 1 or 1.0.
  static bool isNumber(PyObject* v) {
    return !PyBool_Check(v) && (PyLong_Check(v) || PyFloat_Check(v));
  }
  static bool isInt(PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); }
  static bool blankText(PyObject* v) {
    // An empty text counts as blank, so the String type rejects both "" and "  ".
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(v, i))) return false;
    return true;
  }
  template <class Pred>
  static bool allOf(PyObject* list, Pred p) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
      if (!p(PyList_GET_ITEM(list, i))) return false;
    return true;
  }
  // The number as a real, or null (error cleared) when it does not fit one.
  static py::object asReal(PyObject* v) {
    // Only OverflowError, from an int too large for a double, is turned into a rejection. Any
    // other error is thrown.
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) fail();
      PyErr_Clear();
      return py::object();
    }
    return steal(PyFloat_FromDouble(d));
  }

  // The value to store for the type, or null when the value is not accepted.
  py::object accept(MqttType t, PyObject* v) {
    switch (t) {
      case MqttType::String:
        // Scalars are accepted as they are, except Float, which converts: the int 3 is stored as
        // 3.0.
        return PyUnicode_Check(v) && !blankText(v) ? borrow(v) : py::object();
      case MqttType::Bool: return PyBool_Check(v) ? borrow(v) : py::object();
      case MqttType::Int: return isInt(v) ? borrow(v) : py::object();
      case MqttType::Float: return isNumber(v) ? asReal(v) : py::object();
      case MqttType::StringArray:
        return PyList_Check(v) && allOf(v, [](PyObject* e) { return PyUnicode_Check(e) != 0; })
                   ? borrow(v) : py::object();
      case MqttType::BoolArray:
        return PyList_Check(v) && allOf(v, [](PyObject* e) { return PyBool_Check(e) != 0; })
                   ? borrow(v) : py::object();
      case MqttType::IntArray:
        return PyList_Check(v) && allOf(v, isInt) ? borrow(v) : py::object();
      case MqttType::FloatArray: {
        // Each element is converted to a real into a new list: [1, 2.5] gives [1.0, 2.5]. [1,
        // True] is rejected, and so is a list holding an int too large for a double.
        if (!PyList_Check(v) || !allOf(v, isNumber)) return py::object();
        py::object out = steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
          py::object r = asReal(PyList_GET_ITEM(v, i));
          if (!r) return py::object();
          if (PyList_Append(out.ptr(), r.ptr()) < 0) fail();
        }
        return out;
      }
      default: return py::object();
    }
  }

  static const char* typeLine(MqttType t) {
    switch (t) {
      case MqttType::String: return "MQTT String 타입 오류: ";
      case MqttType::Bool: return "MQTT Boolean 타입 오류: ";
      case MqttType::Int: return "MQTT Int 타입 오류: ";
      case MqttType::Float: return "MQTT Float 타입 오류: ";
      case MqttType::StringArray: return "MQTT String Array 타입 오류: ";
      case MqttType::BoolArray: return "MQTT Boolean Array 타입 오류: ";
      case MqttType::IntArray: return "MQTT Int Array 타입 오류: ";
      case MqttType::FloatArray: return "MQTT Float Array 타입 오류: ";
      default: return "";
    }
  }
  static const char* lengthLine(MqttType t) {
    switch (t) {
      case MqttType::StringArray: return "MQTT String Array 길이 오류: ";
      case MqttType::BoolArray: return "MQTT Boolean Array 길이 오류: ";
      case MqttType::IntArray: return "MQTT Int Array 길이 오류: ";
      case MqttType::FloatArray: return "MQTT Float Array 길이 오류: ";
      default: return nullptr;
    }
  }

  // The item as shown in the path lines.
  std::string itemText(PyObject* item) {
    if (PyUnicode_Check(item)) return utf8(item);
    // Texts are tested first. A bool key is shown as 1 or 0.
    if (PyBool_Check(item)) return item == Py_True ? "1" : "0";
    return strOf(item);
  }

  static bool digitText(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Only a non-empty run of ASCII digits counts: "2" is an index, while "-1" or "" is not.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  // Follows the key path; null (after the line) when the path does not fit.
  py::object walk(PyObject* message, PyObject* path) {
    py::object cur = borrow(message);
    // An empty key path gives the message itself.
    bool fits = forEach(path, [&](PyObject* key) { return step(cur, key); });
    return fits ? cur : py::object();
  }

  // One item of the key path: cur becomes the value under it, or the line
  // of the mismatch is written and false returned.
  bool step(py::object& cur, PyObject* key) {
    if (PyDict_Check(cur.ptr())) {
      // GetItemWithError skips a subclass's __missing__. An unhashable key raises TypeError, which
      // is cleared and treated as a missing key; any other error is thrown.
      PyObject* v = PyDict_GetItemWithError(cur.ptr(), key);
      if (!v) {
        if (PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
          PyErr_Clear();  // an unhashable item is no key
        }
        logLine("MQTT 경로 키 없음: " + itemText(key) + " / cur=" + textForm(k_, cur.ptr()));
        return false;
      }
      cur = borrow(v);
      return true;
    }
    if (PyList_Check(cur.ptr())) {
      py::object index = borrow(key);
      // Inside a list, a digit text key is read as an index: "2" selects item 2. A bool key is an
      // int here too, so True selects item 1.
      if (PyUnicode_Check(key) && digitText(key)) index = steal(PyLong_FromUnicodeObject(key, 10));
      if (!PyLong_Check(index.ptr())) {
        logLine("MQTT 경로 타입 오류 (list인데 인덱스가 아님): " + itemText(key) +
                " / cur=" + textForm(k_, cur.ptr()));
        return false;
      }
      Py_ssize_t len = PyList_GET_SIZE(cur.ptr());
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (i == -1 && PyErr_Occurred()) fail();
      // Unlike Python indexing, negative indexes are refused. Example: index 3 on a list of 3
      // writes the range line with len=3.
      if (overflow || i < 0 || i >= len) {
        logLine("MQTT 리스트 인덱스 범위 오류: " + itemText(index.ptr()) + " / len=" +
                std::to_string(len) + " / cur=" + textForm(k_, cur.ptr()));
        return false;
      }
      cur = borrow(PyList_GET_ITEM(cur.ptr(), i));
      return true;
    }
    // A path that reaches a value that is neither dict nor list before its keys run out does not
    // fit.
    logLine(std::string("MQTT 경로 중간 노드가 dict/list 아님: ") + Py_TYPE(cur.ptr())->tp_name +
            " / cur=" + textForm(k_, cur.ptr()));
    return false;
  }

  void mqttRead(PyObject* node, const py::object& save) {
    const auto& z = k_.z;
    py::object link = named(node, z.READ_VAR_NAME);
    py::object path = listField(node, z.READ_VAR_MQTT_KEY_LIST);
    py::object typeText = textField(node, z.READ_VAR_MQTT_VALUE_TYPE);
    // The type name is normalised once, before the loop. The link's old packets are cleared so
    // only new messages are read.
    MqttType type = mqttType(normaliseType(typeText.ptr()));
    call0(link.ptr(), k_.n.clearReadPacket.ptr());
    while (runningIsTrue(k_)) {
      py::object msg = call0(link.ptr(), k_.n.read.ptr());
      if (msg.is_none()) {
        sleepTenth();
        continue;
      }
      // Each message that fails at any test is dropped, and the next read takes a newer one.
      py::object found = walk(msg.ptr(), path.ptr());
      if (!found) {
        sleepTenth();
        continue;
      }
      if (type == MqttType::None) {
        // An unknown type writes this line for every message and never stores, so the node waits
        // until the program stops.
        logLine("MQTT 정의되지 않은 readMQTTDataType: " +
                (typeText.is_none() ? std::string("None") : utf8(typeText.ptr())));
        sleepTenth();
        continue;
      }
      py::object value = accept(type, found.ptr());
      if (!value) {
        sleepTenth();
        logLine(typeLine(type) + textForm(k_, found.ptr()));
        continue;
      }
      // Array types also need the save variable to hold a list of the same length now. Example: a
      // save holding [0, 0, 0] rejects a message giving [1, 2].
      if (const char* line = lengthLine(type)) {
        py::object current = call0(save.ptr(), k_.n.getValue.ptr());
        if (!PyList_Check(current.ptr()) ||
            PyList_GET_SIZE(current.ptr()) != PyList_GET_SIZE(value.ptr())) {
          sleepTenth();
          logLine(line + textForm(k_, found.ptr()));
          continue;
        }
      }
      call1(save.ptr(), k_.n.setValue.ptr(), value.ptr());
      return;
    }
  }

  FlowConductor& fc_;
  const Keys_& k_;
  unsigned spin_ = 0;   // spin loop ticks since the last clock reading

 public:
  // ---------------------------------------------------------- system functions

  void systemFunc(PyObject* node) {
    const auto& z = k_.z;
    py::object name = textField(node, z.FUNC_NAME);
    py::object params = steal(PyList_New(0)), returns = steal(PyList_New(0));
    // Both lists are optional and default to empty. A present field may also be None, which fails
    // later when iterated.
    if (hasKey(node, z.PARAM_VALUE_LIST.ptr())) {
      params = item(node, z.PARAM_VALUE_LIST.ptr());
      expectList(params.ptr());
    }
    if (hasKey(node, z.RETURN_VALUE_LIST.ptr())) {
      returns = item(node, z.RETURN_VALUE_LIST.ptr());
      expectList(returns.ptr());
    }
    int row = -1;
    // The first SysFuncName member equal to the node's name picks the row. A name that matches
    // none does nothing.
    for (int i = 0; i < SYS_FUNC_COUNT && row < 0; ++i) {
      int eq = PyObject_RichCompareBool(name.ptr(), k_.sysFuncs[i].ptr(), Py_EQ);
      if (eq < 0) fail();
      if (eq) row = i;
    }
    if (row < 0) return;
    const RowSpec& spec = kRows[row];
    PyObject* method = k_.sysMethods[row].ptr();

    std::array<py::object, 6> args;
    // Every argument starts at its row default; parameter entries then replace some of them.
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
        // The return entries serve only as a count: one device call and one printed result per
        // entry.
        forEach(returns.ptr(), [&](PyObject*) {
          py::object r = call0(fc_.deviceCaller.ptr(), method);
          printLine("self.__deviceCaller.readFRData() : " + strOf(r.ptr()));
          return true;
        });
        return;
      }
      case Result::OxaOrder: oxaOrder(method, returns.ptr()); return;
      case Result::One: {
        py::object first = steal(PySequence_GetItem(returns.ptr(), 0));
        // The first return entry names the receiving variable (IndexError when there is none). Its
        // setter is looked up before the device call, so a missing variable fails before the
        // device is touched.
        py::object receiver = var(item(first.ptr(), z.RETURN_VALUE.ptr()).ptr());
        py::object setter = steal(PyObject_GetAttr(receiver.ptr(), k_.n.setValue.ptr()));
        py::object r = callDevice(method, spec.nargs, args);
        steal(PyObject_CallOneArg(setter.ptr(), r.ptr()));
        // For this one row, the value just stored is read back from the variable and printed.
        if (row == GET_KELT_COLLISION) {
          py::object v = call0(receiver.ptr(), k_.n.getValue.ptr());
          printLine("get collision : " + strOf(v.ptr()));
        }
        return;
      }
      case Result::None: callDevice(method, spec.nargs, args); return;
    }
  }

 private:
  py::object callDevice(PyObject* method, int nargs, const std::array<py::object, 6>& args) {
    // Room for the receiver plus the six arguments that RowSpec allows at most.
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
  int firstKeyword(PyObject* v, int count, Index keywordAt) {
    // Keywords are tried in the row's parameter order, and the first equal one wins.
    for (int i = 0; i < count; ++i) {
      int eq = PyObject_RichCompareBool(v, k_.sysKeywords[keywordAt(i)].ptr(), Py_EQ);
      if (eq < 0) fail();
      if (eq) return i;
    }
    return -1;
  }

  void walkParams(const RowSpec& spec, PyObject* params, std::array<py::object, 6>& args) {
    // Entries are taken in list order, so a later entry for the same keyword replaces the argument
    // an earlier one gave.
    forEach(params, [&](PyObject* entry) {
      takeParam(spec, entry, args);
      return true;
    });
  }

  // One parameter entry: the argument it supplies, if any, replaces the
  // argument's value so far.
  void takeParam(const RowSpec& spec, PyObject* e, std::array<py::object, 6>& args) {
    const auto& z = k_.z;
    // With the presence test, entries lacking a name or a value are passed over. Without it, a
    // missing name raises KeyError.
    if (spec.presenceTest && (!hasKey(e, z.PARAM_NAME.ptr()) || !hasKey(e, z.PARAM_VALUE.ptr())))
      return;
    py::object pname = item(e, z.PARAM_NAME.ptr());
    py::object value;
    // For rows that set valueAlways, an entry with an unmatched name still needs a value key, or
    // it raises KeyError.
    if (spec.valueAlways) value = item(e, z.PARAM_VALUE.ptr());
    int m = firstKeyword(pname.ptr(), spec.nparams, [&](int i) { return spec.params[i].keyword; });
    // Names matching no parameter of the row are ignored.
    if (m < 0) return;
    const ParamSpec& match = spec.params[m];
    if (!value) value = item(e, z.PARAM_VALUE.ptr());
    py::object arg;
    switch (match.rule) {
      case Rule::Link: arg = var(value.ptr()); break;
      case Rule::Given: arg = value; break;
      case Rule::GivenOrVar: {
        // The entry must carry assignType. Any value other than INPUT or VAR drops the entry, and
        // the argument keeps what it had.
        py::object how = item(e, k_.assignTypeKey.ptr());
        if (textEq(how.ptr(), k_.assignInput.ptr())) arg = value;
        else if (textEq(how.ptr(), k_.assignVar.ptr()))
          arg = call0(var(value.ptr()).ptr(), k_.n.getValue.ptr());
        else return;
        break;
      }
      case Rule::TextVar:
        arg = PyUnicode_CheckExact(value.ptr()) ? call0(var(value.ptr()).ptr(), k_.n.getValue.ptr())
                                                : value;
        break;
    }
    // The kind is checked on the resolved value. For an Int parameter, a text given as INPUT
    // fails, while None passes.
    checkArgKind(match.kind, arg.ptr());
    // Example: for the row taking ORDER_MENU and ORDER_ID, an entry named ORDER_ID matches
    // parameter 1, whose arg is 0, so it fills the first call argument.
    args[match.arg] = std::move(arg);
  }

  // GET_OXA_ORDER: the return entries are resolved first, so a bad entry
  // fails before the order is taken.
  void oxaOrder(PyObject* method, PyObject* returns) {
    const auto& z = k_.z;
    struct Store {
      int which;  // 0 id, 1 number, 2 menu list
      py::object fn;
    };
    std::vector<Store> stores;
    const SysKw kws[3] = {ORDER_ID, ORDER_NUM, ORDER_MENU_LIST};
    forEach(returns, [&](PyObject* e) {
      // Entries lacking a return name or value are skipped. Names other than the three order
      // keywords are ignored.
      if (!hasKey(e, z.RETURN_NAME.ptr()) || !hasKey(e, z.RETURN_VALUE.ptr())) return true;
      py::object rname = item(e, z.RETURN_NAME.ptr());
      py::object target = item(e, z.RETURN_VALUE.ptr());
      int which = firstKeyword(rname.ptr(), 3, [&](int i) { return kws[i]; });
      if (which < 0) return true;
      py::object cell = var(target.ptr());
      // The menu list is stored with setListValue, the id and number with setValue. The bound
      // methods are fetched now, so a missing variable fails before the call.
      PyObject* fname = which == 2 ? k_.n.setListValue.ptr() : k_.n.setValue.ptr();
      stores.push_back({which, steal(PyObject_GetAttr(cell.ptr(), fname))});
      return true;
    });
    py::object result = call0(fc_.deviceCaller.ptr(), method);
    // A result that is not a sequence raises TypeError with this message; one of another length
    // raises ValueError.
    py::object seq = steal(PySequence_Fast(result.ptr(), "getOXAOrder must return three values"));
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 3) {
      PyErr_Format(PyExc_ValueError, "expected 3 values from getOXAOrder, got %zd",
                   PySequence_Fast_GET_SIZE(seq.ptr()));
      fail();
    }
    PyObject* values[3] = {PySequence_Fast_GET_ITEM(seq.ptr(), 0),
                           PySequence_Fast_GET_ITEM(seq.ptr(), 1),
                           PySequence_Fast_GET_ITEM(seq.ptr(), 2)};
    // The sequence holds the three borrowed items, so it is kept alive while the stores run.
    py::object keep = seq;
    for (auto& s : stores) {
      if (s.which < 2) {
        steal(PyObject_CallOneArg(s.fn.ptr(), values[s.which]));
      } else {
        // The whole menu list is written from position 0: a list [-1] gives setListValue(0, 1,
        // [-1]).
        Py_ssize_t n = PyObject_Length(values[2]);
        if (n < 0) fail();
        py::object zero = steal(PyLong_FromLong(0)), end = steal(PyLong_FromSsize_t(n));
        PyObject* stack[3] = {zero.ptr(), end.ptr(), values[2]};
        steal(PyObject_Vectorcall(s.fn.ptr(), stack, 3, nullptr));
      }
    }
  }
};

}  // namespace

// ------------------------------------------------------------ class members

void FlowConductor::executeTargetTreeNode(py::handle treeType, py::handle node) {
  // The tree type must be text and the node a dict. A tree type matching none of the three
  // constants runs nothing.
  checkArg(treeType, Kind::Str, "treeType");
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Tree tree = treeOf(*k, treeType.ptr());
  if (tree != TreeNone) Engine(*this, *k).enter(tree, node.ptr());
}

void FlowConductor::executeProgramNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeProgram, node.ptr());
}

void FlowConductor::executeFuncNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeFunc, node.ptr());
}

void FlowConductor::executeEventNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeEvent, node.ptr());
}

void FlowConductor::executeNode(py::handle treeType, py::handle node, long nodeDepth) {
  // No checks here. The node runs at the given depth without the node-entry steps: no running or
  // enable test and no current id update.
  auto k = engineKeys();
  Engine(*this, *k).run(treeOf(*k, treeType.ptr()), node.ptr(), nodeDepth);
}

bool FlowConductor::getConditionResult(py::handle node) {
  auto k = engineKeys();
  return Engine(*this, *k).condition(node.ptr());
}

bool FlowConductor::compare(py::handle leftVar, py::handle rightVar, py::handle op) {
  auto k = engineKeys();
  // Matches op against the Operator constants, as the array form of a condition does, not against
  // the symbol texts.
  return Engine(*this, *k).compareByOperator(leftVar.ptr(), rightVar.ptr(), op.ptr());
}

py::object FlowConductor::childListKey() {
  // Rebuilds the keys when they belong to an older generation. The returned reference stays valid
  // even if the keys are rebuilt afterwards.
  if (!engineKeys_ || engineKeysGeneration_ != generation) engineKeys();
  return engineKeys_->z.DEFAULT_CHILD_NODE_LIST;
}

void FlowConductor::runSystemFunc(py::handle node) {
  // The node must be a dict; a name that matches no system function is skipped inside systemFunc.
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).systemFunc(node.ptr());
}

}  // namespace qor::conductor
