#include "qor_support.hpp"

#include <cstring>

#include <thread>

#include "qor_gilWaiters.h"

namespace qor {

// ---------------------------------------------------------------- kinds

bool isKind(py::handle v, Kind k) noexcept {
  PyObject* o = v.ptr();
  if (!o) return false;
  switch (k) {
    case Kind::Int: return PyLong_CheckExact(o);
    case Kind::Bool: return PyBool_Check(o);
    case Kind::Float: return PyFloat_CheckExact(o);
    case Kind::Str: return PyUnicode_CheckExact(o);
    case Kind::Bytes: return PyBytes_CheckExact(o);
    case Kind::ByteArray: return PyByteArray_CheckExact(o);
    case Kind::List: return PyList_CheckExact(o);
    case Kind::Dict: return PyDict_CheckExact(o);
    case Kind::Type: return PyType_Check(o);
  }
  return false;
}

const char* kindName(Kind k) noexcept {
  switch (k) {
    case Kind::Int: return "int";
    case Kind::Bool: return "bool";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::ByteArray: return "bytearray";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Type: return "type";
  }
  return "object";
}

const char* typeName(py::handle v) noexcept {
  // A heap type's tp_name may be dotted ("pkg.mod.Name"); report the class
  // name alone, as Python-level classes read.
  const char* name = Py_TYPE(v.ptr())->tp_name;
  if (PyType_HasFeature(Py_TYPE(v.ptr()), Py_TPFLAGS_HEAPTYPE)) {
    if (const char* dot = std::strrchr(name, '.')) return dot + 1;
  }
  return name;
}

void throwTypeError(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

bool utf8Text(py::handle text, std::string& out, bool noNul) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  if (noNul && std::strlen(data) != static_cast<std::size_t>(size)) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

static void throwArgError(const char* argName, const char* expected, py::handle v) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               argName, expected, typeName(v));
  throw py::error_already_set();
}

void checkArg(py::handle v, Kind k, const char* argName, bool allowNone) {
  if (allowNone && v.is_none()) return;
  if (!isKind(v, k)) throwArgError(argName, kindName(k), v);
}

void checkArgType(py::handle v, py::handle cls, const char* argName, bool allowNone) {
  if (allowNone && v.is_none()) return;
  int r = PyObject_IsInstance(v.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  if (!r) throwArgError(argName, reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name, v);
}

void checkValue(py::handle v, Kind k, bool refuseNone) {
  if (!refuseNone && v.is_none()) return;
  if (!isKind(v, k)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", kindName(k), typeName(v));
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------- host

void HostRef::init(py::handle module) {
  std::string name = py::str(module.attr("__name__"));
  // <root>.<directory>.<module>: drop the last two components.
  auto last = name.rfind('.');
  if (last != std::string::npos) {
    auto dir = name.rfind('.', last - 1);
    root_ = dir == std::string::npos ? std::string() : name.substr(0, dir);
  }
  std::string key = root_.empty() ? std::string("data.mainData") : root_ + ".data.mainData";
  mainDataKey_ = PyUnicode_InternFromString(key.c_str());  // leaked: threads read it
  if (!mainDataKey_) throw py::error_already_set();
  // a root without the host (a module tried on its own) loads them at use
  try {
    preload({"data.mainData", "hulutils.log", "const.event"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
  }
}

void HostRef::preload(std::initializer_list<const char*> rels) const {
  for (const char* rel : rels) module(rel);
}

py::object HostRef::module(const char* rel) const {
  std::string full = root_.empty() ? std::string(rel) : root_ + "." + rel;
  py::str key(full);
  PyObject* m = PyImport_GetModule(key.ptr());
  if (m) return py::reinterpret_steal<py::object>(m);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(full.c_str());
}

py::object HostRef::cls(const char* rel, const char* clsName) const {
  return module(rel).attr(clsName);
}

py::object HostRef::member(const char* rel, const char* clsName, const char* memberName) const {
  return cls(rel, clsName).attr(memberName);
}

py::object HostRef::flag(const char* name) const {
  return member("data.mainData", "MainData", name);
}

namespace detail {

// The class named clsName in the module sys.modules holds under moduleKey.
// The look-ups themselves may run Python code (a key with its own __eq__),
// so the module and the class are held while they run, and the memo is
// written only when neither dictionary changed meanwhile: then the module
// is still in sys.modules and the class still in its namespace, as holds()
// takes for granted.
py::object ClassMemo::lookUp(PyObject* moduleKey, PyObject* clsName) {
  cls = nullptr;
  PyObject* mods = PyImport_GetModuleDict();
  if (!PyDict_CheckExact(mods)) return py::object();
  std::uint64_t modsVersion = versionOf(mods);
  PyObject* found = PyDict_GetItemWithError(mods, moduleKey);
  if (!found || !PyModule_CheckExact(found)) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object mod = py::reinterpret_borrow<py::object>(found);
  PyObject* ns = PyModule_GetDict(mod.ptr());
  std::uint64_t nsVersion = versionOf(ns);
  found = PyDict_GetItemWithError(ns, clsName);
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object result = py::reinterpret_borrow<py::object>(found);
  if (PyImport_GetModuleDict() == mods && versionOf(mods) == modsVersion &&
      versionOf(ns) == nsVersion)
    *this = ClassMemo{moduleKey, mods, modsVersion, ns, nsVersion, found};
  return result;
}

}  // namespace detail

void HostRef::setFlag(const char* name, bool value) const {
  cls("data.mainData", "MainData").attr(name) = py::bool_(value);
}

namespace {

// MainData as sys.modules and then the module's namespace give it (see
// detail::ClassMemo for why its borrowed pointers are only read once its
// checks have shown them alive).  Read and written under the GIL only.
detail::ClassMemo g_mainDataMemo;
PyObject* g_mainDataName = nullptr;  // "MainData", interned, leaked
const char* const kFlagNames[3] = {"isRunningZANProgram", "isPausedZANProgram",
                                   "isTerminatedFOBProcess"};
PyObject* g_flagNames[3] = {nullptr, nullptr, nullptr};  // interned, leaked

py::object mainDataClass(const HostRef& host, PyObject* key) {
  detail::ClassMemo& memo = g_mainDataMemo;
  if (memo.holds(key)) return py::reinterpret_borrow<py::object>(memo.cls);
  if (py::object cls = memo.lookUp(key, g_mainDataName)) return cls;
  return host.cls("data.mainData", "MainData");
}

// cls.<name>: for a plain class (metaclass type) the attribute found along
// its bases that is no descriptor is what getattr gives; anything else goes
// through getattr.
py::object classAttr(PyObject* cls, PyObject* name) {
  if (Py_TYPE(cls) == &PyType_Type) {
    PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    if (v && !Py_TYPE(v)->tp_descr_get) return py::reinterpret_borrow<py::object>(v);
  }
  return py::reinterpret_steal<py::object>(PyObject_GetAttr(cls, name));
}

// The record's three flags as interned texts (made at init, leaked), or
// nullptr for any other name.
PyObject* knownFlagName(const char* name) {
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(name, kFlagNames[i]) == 0) return g_flagNames[i];
  return nullptr;
}

}  // namespace

bool HostRef::flagIsTrue(const char* name) const {
  if (PyObject* n = knownFlagName(name)) return flagEquals(n, true);
  return equalsTrue(flag(name));
}

bool HostRef::flagIsFalse(const char* name) const {
  if (PyObject* n = knownFlagName(name)) return flagEquals(n, false);
  return equalsFalse(flag(name));
}

bool HostRef::flagEquals(PyObject* internedName, bool value) const {
  PyObject* target = value ? Py_True : Py_False;
  // the usual case, with no Python code run: the remembered class holds the
  // flag as one of the three singletons
  const detail::ClassMemo& memo = g_mainDataMemo;
  if (memo.holds(mainDataKey_) && Py_TYPE(memo.cls) == &PyType_Type) {
    PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(memo.cls), internedName);
    if (v == Py_True || v == Py_False || v == Py_None) return v == target;
  }
  py::object cls = mainDataClass(*this, mainDataKey_);
  py::object v = classAttr(cls.ptr(), internedName);
  if (!v) throw py::error_already_set();
  if (v.ptr() == target) return true;
  if (v.ptr() == Py_True || v.ptr() == Py_False || v.ptr() == Py_None) return false;
  return value ? equalsTrue(v) : equalsFalse(v);
}

void HostClass::init(const HostRef& host, const char* rel, const char* clsName) {
  host_ = &host;
  rel_ = rel;
  clsName_ = clsName;
  std::string full = host.root().empty() ? rel_ : host.root() + "." + rel_;
  moduleKey_ = PyUnicode_InternFromString(full.c_str());  // leaked, as the flag names
  clsKey_ = PyUnicode_InternFromString(clsName);
  if (!moduleKey_ || !clsKey_) throw py::error_already_set();
}

py::object HostClass::get() const {
  if (memo_.holds(moduleKey_)) return py::reinterpret_borrow<py::object>(memo_.cls);
  if (py::object cls = memo_.lookUp(moduleKey_, clsKey_)) return cls;
  return host_->cls(rel_.c_str(), clsName_.c_str());
}

py::object HostClass::member(PyObject* name) const {
  py::object v = classAttr(get().ptr(), name);
  if (!v) throw py::error_already_set();
  return v;
}

void HostRef::logPrint(py::handle value) const {
  cls("hulutils.log", "HulLog").attr("print")(value);
}
void HostRef::logPrint(const std::string& text) const { logPrint(py::str(text)); }
void HostRef::logLog(py::handle value) const { cls("hulutils.log", "HulLog").attr("Log")(value); }
void HostRef::logLog(const std::string& text) const { logLog(py::str(text)); }

bool equalsTrue(py::handle v) {
  if (v.ptr() == Py_True) return true;
  int r = PyObject_RichCompareBool(v.ptr(), Py_True, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equalsFalse(py::handle v) {
  if (v.ptr() == Py_False) return true;
  int r = PyObject_RichCompareBool(v.ptr(), Py_False, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void printLine(const std::string& text) {
  // sys.stdout straight from the sys module's state: works in destructors
  // that run late in interpreter shutdown, when importing is no longer
  // possible.  Nothing to write to (None, or gone) writes nothing.
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) return;
  std::string line = text + "\n";
  py::object str = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "replace"));
  if (!str) throw py::error_already_set();
  py::reinterpret_borrow<py::object>(out).attr("write")(str);
}

void reportUnraisable(py::error_already_set& e, py::handle where) {
  e.discard_as_unraisable(py::object(py::reinterpret_borrow<py::object>(where)));
}

// ---------------------------------------------------------------- exit request

bool isExitRequest(const py::error_already_set& e) { return e.matches(PyExc_SystemExit); }

void raiseExitRequest() {
  PyErr_SetNone(PyExc_SystemExit);
  throw py::error_already_set();
}

// ---------------------------------------------------------------- threads & GIL

namespace {
// Leaked at init: background threads may use it until the process ends.
PyObject* g_threadClass = nullptr;
PyObject* g_missing = nullptr;
}  // namespace

py::object missing() { return py::reinterpret_borrow<py::object>(g_missing); }
bool isMissing(py::handle v) noexcept { return v.ptr() == g_missing; }

void initSupport() {
  if (!g_mainDataName) {
    g_mainDataName = PyUnicode_InternFromString("MainData");
    if (!g_mainDataName) throw py::error_already_set();
    for (int i = 0; i < 3; ++i) {
      g_flagNames[i] = PyUnicode_InternFromString(kFlagNames[i]);
      if (!g_flagNames[i]) throw py::error_already_set();
    }
  }
  if (!g_missing) {
    py::object builtins = py::module_::import("builtins");
    g_missing = builtins.attr("object")().release().ptr();
  }
  detail::findGil();
  if (!g_threadClass) {
    py::object threading = py::module_::import("threading");
    g_threadClass = py::object(threading.attr("Thread")).release().ptr();
  }
}

bool finalizing() noexcept { return _Py_IsFinalizing() != 0; }

void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace detail {
PyThreadState* releaseGil() noexcept { return PyEval_SaveThread(); }

void reacquireGil(PyThreadState* ts) noexcept {
  // CPython would end the thread at once (see the exit guard); park without
  // asking.  Should finalization begin while this thread waits for the GIL,
  // the exit guard parks it in this frame.
  if (finalizing()) park();
  PyEval_RestoreThread(ts);
}
}  // namespace detail

void sleepSeconds(double seconds) {
  if (seconds < 0) seconds = 0;
  nogil([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
}

void yieldGil() {
  PyThreadState* ts = detail::releaseGil();
  std::this_thread::yield();
  detail::reacquireGil(ts);
}

py::object startThread(py::object target, py::tuple args, bool daemon, const char* name) {
  py::handle threadClass(g_threadClass);
  py::dict kwargs;
  kwargs["target"] = std::move(target);
  kwargs["args"] = std::move(args);
  kwargs["daemon"] = py::bool_(daemon);
  if (name) kwargs["name"] = py::str(name);
  py::object thread = threadClass(**kwargs);
  thread.attr("start")();  // waits for the thread to start
  return thread;
}

PyLockHold::PyLockHold(py::object lock) : lock_(std::move(lock)) {
  PyObject* got = PyObject_CallMethod(lock_.ptr(), "acquire", nullptr);
  if (!got) throw py::error_already_set();
  Py_DECREF(got);
}

PyLockHold::~PyLockHold() {
  // an error on its way up (already fetched by pybind11) is left as it is
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (r)
    Py_DECREF(r);
  else
    PyErr_WriteUnraisable(lock_.ptr());
  PyErr_Restore(type, value, trace);
}

// ---------------------------------------------------------------- end of life

void logEndOfLife(const HostRef& host, const char* text) noexcept {
  if (finalizing()) return;
  try {
    host.logPrint(std::string(text));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(text);
  }
}

// ---------------------------------------------------------------- fast methods

void addFastMethod(py::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (!descr) throw py::error_already_set();
  int r = PyObject_SetAttrString(cls.ptr(), def->ml_name, descr);
  Py_DECREF(descr);
  if (r < 0) throw py::error_already_set();
}

PyObject* oneArg(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs == 1 && nkw == 0) return args[0];
  if (nargs == 0 && nkw == 1 &&
      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
    return args[0];
  if (nkw == 1 && nargs == 0)
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func,
                 PyTuple_GET_ITEM(kwnames, 0));
  else
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", func,
                 nargs + nkw);
  return nullptr;
}

bool bindArgs(const char* func, const char* const* names, int count, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < count; ++i) out[i] = nullptr;
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd were given",
                 func, required, count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int i = 0; i < count && slot < 0; ++i)
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
      return false;
    }
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func,
                   names[slot]);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  for (int i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", func, names[i]);
      return false;
    }
  }
  return true;
}


// ---------------------------------------------------------------- link events

void raiseLinkEvent(const HostRef& host, py::handle callback, const char* eventName,
                    py::handle link) {
  if (!host.running()) return;
  if (!callback || callback.is_none()) return;
  py::object eventId = host.event(eventName);
  callback(eventId, link);
}

}  // namespace qor
