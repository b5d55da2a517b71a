// FlowConductor, node interpreter: READ and WRITE nodes of the links
// (TCP/IP, Modbus TCP, MELSEC, MQTT with its key path and value types, BLE)
// and their 0.1 s retries.
#include "flowConductor_engine.hpp"

namespace qor::conductor::engine {

namespace {

// None marks a type text that matches no known name; mqttRead logs it and keeps polling instead of
// storing anything.
enum class MqttType { None, String, Bool, Int, Float, StringArray, BoolArray, IntArray, FloatArray };

// It compares only the normalised spellings that normaliseType produces; "boolean" and "bool" are
// aliases, and so are "booleanarray" and "boolarray".
MqttType mqttType(const std::string& t) {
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
std::string normaliseType(const Keys_& k_, PyObject* typeText) {
  // A None type text is handled as the text "None", which normalises to "none" and so maps to
  // MqttType::None. For example, " Int_Array " is stripped to "Int_Array", lowered to "int_array"
  // and loses its underscore to become "intarray".
  py::object t = typeText == Py_None ? py::object(py::str("None")) : borrow(typeText);
  t = call0(t.ptr(), k_.n.strip.ptr());
  t = call0(t.ptr(), k_.n.lower.ptr());
  std::string s = utf8(t.ptr()), out;
  for (char c : s)
    if (c != ' ' && c != '_') out += c;
  return out;
}

// Python booleans are ints, so they are excluded explicitly, and True does not count as a number.
bool isNumber(PyObject* v) {
  return !PyBool_Check(v) && (PyLong_Check(v) || PyFloat_Check(v));
}
bool isInt(PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); }
// Returns true for text made only of whitespace, and also for empty text, since the loop then
// finds nothing to reject.
bool blankText(PyObject* v) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(v);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(v, i))) return false;
  return true;
}
template <class Pred>
bool allOf(PyObject* list, Pred p) {
  // Stops at the first element that fails the predicate; an empty list passes.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (!p(PyList_GET_ITEM(list, i))) return false;
  return true;
}
// The number as a real, or null (error cleared) when it does not fit one.
py::object asReal(PyObject* v) {
  // Python ints are converted too. An int too large for a double raises OverflowError, and that is
  // the only error turned into a null result; any other error goes to fail().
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
  // Scalar types keep the received object itself. Float turns ints into reals, so 3 becomes 3.0,
  // and FloatArray builds a new list of reals. Every array type accepts an empty list.
  switch (t) {
    case MqttType::String:
      // Empty or whitespace-only text is rejected.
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
      if (!PyList_Check(v) || !allOf(v, isNumber)) return py::object();
      py::object out = steal(PyList_New(0));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
        py::object r = asReal(PyList_GET_ITEM(v, i));
        // One element too large for a double rejects the whole array.
        if (!r) return py::object();
        if (PyList_Append(out.ptr(), r.ptr()) < 0) fail();
      }
      return out;
    }
    default: return py::object();
  }
}

// This is the prefix of the line logged when the found value fails accept; the value's text form
// follows it.
const char* typeLine(MqttType t) {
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
// Only array types are checked for length against the saved variable; a null return tells mqttRead
// to skip the check for scalars.
const char* lengthLine(MqttType t) {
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
  // Booleans print as 1 or 0 rather than True or False; other non-text items go through strOf.
  if (PyUnicode_Check(item)) return utf8(item);
  if (PyBool_Check(item)) return item == Py_True ? "1" : "0";
  return strOf(item);
}

// Only ASCII digits count and empty text is refused, so "-1" or " 2" stay text and are rejected as
// list indexes.
bool digitText(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Picks the link kind by comparing the READ_VAR_TYPE text with each known type, and does nothing
// if none matches. Each branch blocks until a value is stored or runningIsTrue turns false; in the
// second case the save variable keeps its old value.
void Engine::readNode(PyObject* node) {
  const auto& z = k_.z;
  py::object kind = textField(node, z.READ_VAR_TYPE);
  py::object save = named(node, z.SAVE_VAR_NAME);
  if (textEq(kind.ptr(), k_.tModbus.ptr())) {
    py::object func = textField(node, z.READ_VAR_MODBUS_FUNC_CODE);
    // This is decided once, before polling, from what the save variable holds now. An exact list
    // receives the whole read result, and anything else receives only its first element; for
    // example, a save variable holding 0 with DATA_NUM 1 gets r[0].
    bool wholeList = PyList_CheckExact(getValue(save.ptr()).ptr());
    py::object link = named(node, z.READ_VAR_NAME);
    py::object addr = intField(node, z.READ_VAR_MODBUS_ADDR);
    py::object num = intField(node, z.READ_VAR_MODBUS_DATA_NUM);
    readLoop(save, "modbus 변수 read 실패", [&]() -> py::object {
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
    // Clears earlier packets so that only a reply arriving after this point is taken.
    call0(link.ptr(), k_.n.clearReadPacket.ptr());
    int empty = 0;
    while (runningIsTrue(k_)) {
      py::object r = call0(link.ptr(), k_.n.read.ptr());
      if (r.is_none()) {
        sleepTenth();
        // After five empty polls, about half a second at 0.1 s each, reWrite is called and the
        // count starts again.
        if (++empty == 5) {
          empty = 0;
          call0(link.ptr(), k_.n.reWrite.ptr());
        }
        continue;
      }
      // Only exact bytes or bytearray objects are accepted; anything else goes to expected().
      if (!PyBytes_CheckExact(r.ptr()) && !PyByteArray_CheckExact(r.ptr()))
        expected("bytes", r.ptr());
      setValue(save.ptr(), r.ptr());
      return;
    }
  }
}

template <class Try>
void Engine::readLoop(const py::object& save, const char* failLine, Try tryRead) {
  // A None result counts as a failure: the loop waits 0.1 s, logs failLine and tries again. The
  // first result that is not None is stored and ends the loop.
  while (runningIsTrue(k_)) {
    py::object r = tryRead();
    if (r.is_none()) {
      sleepTenth();
      logLine(failLine);
      continue;
    }
    setValue(save.ptr(), r.ptr());
    return;
  }
}

// WRITE: the node's fields of each link kind, in the order they are read;
// the link variable is one of them, the others are the write's arguments.
enum class F : std::uint8_t { Link, Text, Int, List };
// Each row lists a link kind's fields in read order. The Link field becomes the call's self and
// the others fill args in order, so Modbus calls link.write(funcCode, addr, valueList) even though
// its link is listed second. Only the first row whose type equals WRITE_VAR_TYPE runs, and if none
// matches nothing is written.
void Engine::writeNode(PyObject* node) {
  const auto& z = k_.z;
  py::object kind = textField(node, z.WRITE_VAR_TYPE);
  // nfields is how many entries of fields are used. A null failLine means retries are not logged,
  // as for BLE.
  struct Row {
    const py::object* type;
    std::array<std::pair<const py::object*, F>, 4> fields;
    int nfields;
    const char* failLine;
  };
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
    // Slot 0 is the link, used as self by the method call. Only nargs + 1 slots are passed, so the
    // unset args beyond nargs are never read.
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
void Engine::writeLoop(const char* failLine, Try tryWrite) {
  while (runningIsTrue(k_)) {
    py::object r = tryWrite();
    // Any result for which eqFalse does not hold, None included, ends the loop; only a result that
    // eqFalse accepts is retried after 0.1 s.
    if (!eqFalse(r.ptr())) return;
    sleepTenth();
    if (failLine) logLine(failLine);
  }
}

// One item of the key path: cur becomes the value under it, or the line
// of the mismatch is written and false returned.
bool Engine::mqttStep(py::object& cur, PyObject* key) {
  // Dict lookup uses the path item as it stands, so an item 0 does not match a dict key "0".
  if (PyDict_Check(cur.ptr())) {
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
    // On a list, a digit-only text is turned into an int, so "2" and 2 both pick the third
    // element. Booleans are ints to Python, so True picks element 1.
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
    // Negative indexes are refused rather than counted from the end. An index beyond long long
    // sets overflow and is logged as out of range; for example, index 3 on a list of length 3 is
    // logged with len=3.
    if (overflow || i < 0 || i >= len) {
      logLine("MQTT 리스트 인덱스 범위 오류: " + itemText(index.ptr()) + " / len=" +
              std::to_string(len) + " / cur=" + textForm(k_, cur.ptr()));
      return false;
    }
    cur = borrow(PyList_GET_ITEM(cur.ptr(), i));
    return true;
  }
  // Any other intermediate value, such as a number reached before the path ends, stops the walk.
  logLine(std::string("MQTT 경로 중간 노드가 dict/list 아님: ") + Py_TYPE(cur.ptr())->tp_name +
          " / cur=" + textForm(k_, cur.ptr()));
  return false;
}

// Each received message is walked from its top along the key path. Every failure (path mismatch,
// unknown type, rejected value or length mismatch) waits 0.1 s and goes on to the next message,
// and only a value that passes all checks is stored.
void Engine::mqttRead(PyObject* node, const py::object& save) {
  const auto& z = k_.z;
  py::object link = named(node, z.READ_VAR_NAME);
  py::object path = listField(node, z.READ_VAR_MQTT_KEY_LIST);
  py::object typeText = textField(node, z.READ_VAR_MQTT_VALUE_TYPE);
  MqttType type = mqttType(normaliseType(k_, typeText.ptr()));
  // Drops packets received earlier so that only a message arriving after this point is examined.
  call0(link.ptr(), k_.n.clearReadPacket.ptr());
  while (runningIsTrue(k_)) {
    py::object msg = call0(link.ptr(), k_.n.read.ptr());
    if (msg.is_none()) {
      sleepTenth();
      continue;
    }
    // follow the key path; a mismatch has written its line
    py::object found = msg;
    if (!forEach(path.ptr(), [&](PyObject* key) { return mqttStep(found, key); })) {
      sleepTenth();
      continue;
    }
    // The type check comes after the path walk, so an unknown type is logged once for each
    // received message that fits the path.
    if (type == MqttType::None) {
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
    // An array must match the length of the list the save variable already holds. For example, a
    // saved list of 3 items refuses a received list of 4, and a save variable that is not a list
    // refuses every array.
    if (const char* line = lengthLine(type)) {
      py::object current = getValue(save.ptr());
      if (!PyList_Check(current.ptr()) ||
          PyList_GET_SIZE(current.ptr()) != PyList_GET_SIZE(value.ptr())) {
        sleepTenth();
        logLine(line + textForm(k_, found.ptr()));
        continue;
      }
    }
    setValue(save.ptr(), value.ptr());
    return;
  }
}

}  // namespace qor::conductor::engine
