// Shared support for every extension module of the runtime.
//
// Statically linked into each module, so it must never hold process-wide
// state in a plain static: anything shared between modules goes through
// pybind11's shared data (see processWide()).
//
// Rules every module follows:
//  * Argument kinds are tested with checkArg (declared arguments) or
//    checkValue (typed values taken inside an operation).
//  * Host state (MainData flags, HulLog, constant classes) is read through a
//    HostRef at the time of each use, never cached.
//  * Blocking calls run inside nogil(); sleeps use sleepSeconds(); spin loops
//    call yieldGil() on every pass.
//  * Interpreter exit never unwinds a frame of ours: see "exit guard" below.
//    Every module is made with qor_module() in CMakeLists.txt, which links
//    this library and with it the guard; tests/support/test_exit_guard.py
//    checks each installed module for it.
//  * Threads that touch Python are started with startThread() (threading).
//  * A caught py::error_already_set that is an exit request (SystemExit) is
//    always rethrown: see isExitRequest().
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qor {

namespace py = pybind11;

// ---------------------------------------------------------------- kinds

enum class Kind { Int, Bool, Float, Str, Bytes, ByteArray, List, Dict, Type };

// Exact kind test: a bool is no int, a subclass is no match.
bool isKind(py::handle v, Kind k) noexcept;
// The Python name of a kind ("int", "str", "dict", ...).
const char* kindName(Kind k) noexcept;
// Python name of the value's type (tp_name).
const char* typeName(py::handle v) noexcept;

// Declared argument test:
//   "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
// None is refused unless allowNone.
void checkArg(py::handle v, Kind k, const char* argName, bool allowNone = false);
// The same text for an argument whose declared kind is a class (by identity
// or subclass, as Python's isinstance).
void checkArgType(py::handle v, py::handle cls, const char* argName, bool allowNone = false);
// Typed value taken inside an operation: "Expected %s, got %.200s".
// None passes unless refuseNone.
void checkValue(py::handle v, Kind k, bool refuseNone = false);
[[noreturn]] void throwTypeError(const std::string& text);

// ---------------------------------------------------------------- texts

// The UTF-8 form of a str; one without (a lone surrogate) raises Python's
// own error.
inline std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}
// The same without raising: false (the error cleared) for a text with no
// UTF-8 form and, with noNul, for one holding a NUL, which a C library
// would cut short there.
bool utf8Text(py::handle text, std::string& out, bool noNul = false);

// ---------------------------------------------------------------- host

// The host's modules, found relative to the package root of the module that
// owns the HostRef ("Qor.variable.socketLink" -> root "Qor").  Every read goes
// to the live module, so host-side changes are seen at once.
class HostRef {
 public:
  // Call once from the module's init with the module object.
  void init(py::handle module);
  const std::string& root() const { return root_; }

  // import <root>.<rel> (a sys.modules lookup once loaded)
  py::object module(const char* rel) const;
  // <root>.<rel>.<cls>
  py::object cls(const char* rel, const char* clsName) const;
  // <root>.<rel>.<cls>.<member>
  py::object member(const char* rel, const char* clsName, const char* memberName) const;

  // MainData flags.  isTrue/isFalse test equality with True/False, as the
  // host's flags are compared by value, not truth.
  py::object flag(const char* name) const;
  // MainData.<name> == value, read now; `name` is a text the caller keeps
  // alive (interned, for the type cache's fast path in hot loops).
  bool flagEquals(PyObject* name, bool value) const;
  void setFlag(const char* name, bool value) const;
  bool flagIsTrue(const char* name) const;
  bool flagIsFalse(const char* name) const;
  bool running() const { return flagIsTrue("isRunningZANProgram"); }
  bool runningIsFalse() const { return flagIsFalse("isRunningZANProgram"); }
  bool paused() const { return flagIsTrue("isPausedZANProgram"); }

  // HulLog.print / HulLog.Log with one value.
  void logPrint(py::handle value) const;
  void logPrint(const std::string& text) const;
  void logLog(py::handle value) const;
  void logLog(const std::string& text) const;

  // Event.<name> of the host's constants.
  py::object event(const char* name) const { return member("const.event", "Event", name); }

 private:
  std::string root_;
  PyObject* mainDataKey_ = nullptr;  // "<root>.data.mainData", interned, leaked
};

namespace detail {
// A host class as sys.modules and then the module's namespace give it,
// remembered with both dictionaries' version tags (see qor_support.cpp).
struct ClassMemo {
  PyObject* key = nullptr;
  PyObject* modules = nullptr;
  std::uint64_t modulesVersion = 0;
  PyObject* namespace_ = nullptr;
  std::uint64_t namespaceVersion = 0;
  PyObject* cls = nullptr;

  // The two look-ups give the same class as long as neither dictionary has
  // changed since: a dictionary's version tag is globally unique and changes
  // with every modification.  The pointers are borrowed; they stay valid
  // while both versions hold.
  bool holds(PyObject* k) const {
    return cls && key == k && versionOf(namespace_) == namespaceVersion &&
           versionOf(modules) == modulesVersion && modules == PyImport_GetModuleDict();
  }
  PyObject* lookUp(PyObject* moduleKey, PyObject* clsName);
  static std::uint64_t versionOf(PyObject* d) {
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
  }
};
}  // namespace detail

// A host class on a hot path: <root>.<rel>.<clsName>, looked up again
// whenever sys.modules or the module's namespace has changed since the last
// use (the interpreter's dictionary version tags), so a class the host
// replaces is seen at once.  Members are read from the class at each use.
// Used under the GIL only.
class HostClass {
 public:
  // Call once from the module's init, after host.init(); `host` outlives this.
  void init(const HostRef& host, const char* rel, const char* clsName);
  // The class now.
  py::object get() const;
  // cls.<name> now; `name` is an interned text the caller keeps alive.
  py::object member(PyObject* name) const;

 private:
  const HostRef* host_ = nullptr;
  std::string rel_, clsName_;
  PyObject* moduleKey_ = nullptr;  // "<root>.<rel>", interned, leaked
  PyObject* clsKey_ = nullptr;     // clsName, interned, leaked
  mutable detail::ClassMemo memo_;
};

// a == b for Python objects: two texts compared directly, any other pair
// by Python's equality.
inline bool equalTexts(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
  }
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// equality with True / False (never the truth test)
bool equalsTrue(py::handle v);
bool equalsFalse(py::handle v);

// Write one line to sys.stdout, as print(text) does.
void printLine(const std::string& text);
// Report an error that cannot propagate (destructors): sys.unraisablehook.
void reportUnraisable(py::error_already_set& e, py::handle where);

// ---------------------------------------------------------------- exit request

// True when the error is the interpreter's exit request (SystemExit).
bool isExitRequest(const py::error_already_set& e);
// Raise the exit request (SystemExit without status) in the calling thread.
[[noreturn]] void raiseExitRequest();

// ---------------------------------------------------------------- threads & GIL

// Must be called once from each module's init: caches (and leaks) the Python
// objects that background threads need.
void initSupport();

// Default value of an optional argument whose default must be made anew on
// each call (a new empty dict, say): py::arg("data") = qor::missing().
// Needs initSupport() first.
py::object missing();
bool isMissing(py::handle v) noexcept;

// True once the interpreter has started to finalize.
bool finalizing() noexcept;
// Block the calling thread for good (interpreter exit); never returns.
[[noreturn]] void park() noexcept;

// Run f with the GIL released; the GIL is taken back afterwards (also when f
// throws).  If the interpreter is finalizing by then, the thread parks.
template <class F>
auto nogil(F&& f) -> decltype(f());

// Sleep with the GIL released (park on finalization).
void sleepSeconds(double seconds);
// Hand the GIL over to other threads once (checkpoint for spin loops).
void yieldGil();
// A cheaper checkpoint: yields the GIL only every `every` calls.
class GilYielder {
 public:
  explicit GilYielder(unsigned every = 64) : every_(every) {}
  void tick() {
    if (++count_ >= every_) {
      count_ = 0;
      yieldGil();
    }
  }

 private:
  unsigned every_;
  unsigned count_ = 0;
};

// Threads waiting for the GIL, for spin loops that hold it: true when
// another thread waits to take it now.  Read from the interpreter's GIL (its
// condition variable's waiter count, qor_gilWaiters.cpp), checked once at
// initSupport(); on other interpreters or C libraries, or where the check
// fails, this is always false and spin loops rely on their periodic
// hand-over alone.
bool gilWanted() noexcept;  // (inline, below)
// Hands the GIL to a thread that waits for it: released until another
// thread has taken it (or at most `limit` seconds), then taken back.
void handOverGil(double limit = 0.005);

// Start a threading.Thread(target=target, args=args, daemon=daemon, name=name)
// and return the thread object.
py::object startThread(py::object target, py::tuple args, bool daemon,
                       const char* name = nullptr);

// Holds a Python lock (threading.Lock or RLock) for the life of the object,
// for an invariant shared with other threads across several Python calls.
// A waiter blocks inside the lock's acquire with the GIL released; should the
// interpreter start to finalize meanwhile, the thread parks as nogil() does.
// An interrupted wait (KeyboardInterrupt in the main thread) throws with the
// lock not held.  Made and destroyed with the GIL held.
class PyLockHold {
 public:
  explicit PyLockHold(py::object lock);
  ~PyLockHold();
  PyLockHold(const PyLockHold&) = delete;
  PyLockHold& operator=(const PyLockHold&) = delete;

 private:
  py::object lock_;
};

// ---------------------------------------------------------------- exit guard
//
// CPython 3.11 ends a thread that asks for the GIL while the interpreter
// finalizes (a daemon thread, or any thread the host left running) with a
// forced unwind (pthread_exit).  The thread may be anywhere in our code: in a
// GIL re-take of nogil() or yieldGil(), or inside any call into Python (a
// callback, json, the log, a destructor run by a DECREF, a collection), whose
// evaluation loop hands the GIL over and asks for it back.  Unwinding our
// frames then would run their clean-ups without the GIL while the main thread
// tears the interpreter down: Python references dropped (crashes), noexcept
// boundaries crossed (std::terminate).
//
// So no frame of ours is ever unwound by it.  Each module links with
// --wrap=__gxx_personality_v0 (the qor_support target carries the option to
// every module that links it), which makes the C++ personality routine of
// every frame compiled into the module the guard in qor_exitGuard.cpp: on a
// forced unwind while finalizing() it parks the thread (park(), for good)
// at the first frame of ours the unwind reaches, before that frame's
// clean-up runs; anything else goes to the C++ runtime unchanged.  This holds
// for every call into Python and every GIL re-take, with no call-site rule;
// nogil() also parks before asking for the GIL when finalization has begun.
//
// What callers still owe it: no C++ lock held across a call into Python (a
// parked thread keeps what it holds), and no thread of ours started outside
// threading (startThread), so the interpreter knows every thread it may end.

// ---------------------------------------------------------------- link events

// The link event rule shared by every link: callback(eventId, link) is called
// synchronously in the calling thread, only while MainData.isRunningZANProgram
// equals True and the callback is not None.  eventName is the member name of
// the host's Event class ("COMM_VAR_DISCONNECTED", "COMM_VAR_FAILED_TO_CONNECT").
// Errors of the callback (the exit request included) propagate.
void raiseLinkEvent(const HostRef& host, py::handle callback, const char* eventName,
                    py::handle link);

// The end-of-life line of a link, written from its destructor through
// HulLog.print; skipped while the interpreter is finalizing (the host's log
// is gone by then); an error is reported as unraisable, never thrown.
void logEndOfLife(const HostRef& host, const char* text) noexcept;

// A link's current connection or client, shared per operation: each
// operation takes its own reference with get(), so a reconnect or the link's
// end never closes it under another thread.  The small mutex guards the
// pointer only and is never held while calling Python; what exchange() and
// resetIf() take out is freed by the caller, outside the lock.
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(m_);
    return p_;
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lock(m_);
    p_.swap(p);
    return p;
  }
  // Empties the slot if it still holds `expected`.
  std::shared_ptr<T> resetIf(const std::shared_ptr<T>& expected) {
    std::lock_guard<std::mutex> lock(m_);
    if (p_ != expected) return nullptr;
    return std::move(p_);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

// ---------------------------------------------------------------- gc support

// pybind11 class option that gives a class holding Python objects garbage
// collector support.  T provides:
//   int gcTraverse(visitproc visit, void* arg);   // Py_VISIT each member
//   void gcClear();                               // drop each member
template <class T>
py::custom_type_setup gcSupport();

// ---------------------------------------------------------------- fast methods

// The C++ object inside a pybind11 instance of T (or a Python subclass of it),
// or nullptr with a TypeError set when its constructor has not run.
template <class T>
T* instanceOf(PyObject* self) noexcept;

// Install a plain C method (a method descriptor, called without pybind11's
// argument dispatch) on a bound class: for the few operations on the hot path
// of the node interpreter.  `def` must outlive the class (a static).
void addFastMethod(py::handle cls, PyMethodDef* def);

// Accepts exactly one argument, by position or as keyword `name`, from a
// METH_FASTCALL | METH_KEYWORDS call.  Returns it (borrowed) or nullptr with a
// TypeError set.
PyObject* oneArg(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept;

// Binds a METH_FASTCALL | METH_KEYWORDS call to `names` (positional first,
// then by keyword).  out[i] is the borrowed argument, or stays nullptr when
// the optional argument was not given; the first `required` must be given.
// False with a TypeError set when the call does not fit, worded as Python
// words it for a function of its own.
bool bindArgs(const char* func, const char* const* names, int count, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Runs f (which returns a py::object) and passes its result to CPython, or
// nullptr with the Python error set when it threw: the body of a plain C
// method written with pybind11 objects.
template <class F>
PyObject* guarded(F&& f) {
  try {
    return f().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (std::exception&) {
    py::detail::translate_exception(std::current_exception());
  }
  return nullptr;
}

// ---------------------------------------------------------------- shared data

// Process-wide object stored in pybind11's shared data under key (created on
// first use with new T, never destroyed).  Call with the GIL held.
template <class T>
T& processWide(const char* key);

// ================================================================ templates

namespace detail {
PyThreadState* releaseGil() noexcept;
void reacquireGil(PyThreadState* ts) noexcept;
extern const unsigned int* gilCondWaiters;  // null when not found
}  // namespace detail

inline bool gilWanted() noexcept {
  const unsigned int* w = detail::gilCondWaiters;
  return w && (__atomic_load_n(w, __ATOMIC_RELAXED) >> 3) != 0;
}

template <class F>
auto nogil(F&& f) -> decltype(f()) {
  PyThreadState* ts = detail::releaseGil();
  struct Reacquire {
    PyThreadState* ts;
    bool done = false;
    void now() {
      if (!done) {
        done = true;
        detail::reacquireGil(ts);
      }
    }
  } guard{ts};
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (...) {  // rethrown: only takes the GIL back first
      guard.now();
      throw;
    }
    guard.now();
  } else {
    try {
      auto result = f();
      guard.now();
      return result;
    } catch (...) {  // rethrown: only takes the GIL back first
      guard.now();
      throw;
    }
  }
}

namespace detail {
// False while an instance is so new that its value/holder layout does not
// exist yet (the collector can see it then: making the first instance of a
// new Python subclass allocates before the layout is made).
inline bool hasLayout(PyObject* self) noexcept {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  return inst->simple_layout || inst->nonsimple.values_and_holders != nullptr;
}
}  // namespace detail

// Made: an instance is tracked from its allocation on, but pybind11 lays
// out its value and holder only afterwards, so a collection in between sees
// an instance that holds nothing yet: only its type is visited.
// Destroyed: pybind11's deallocation leaves the instance tracked while the
// C++ destructor runs; a destructor that calls into Python (an end-of-life
// line) could start a collection that destroys the instance a second time.
// The instance leaves the collector's lists before its destruction starts.
template <class T>
py::custom_type_setup gcSupport() {
  return py::custom_type_setup([](PyHeapTypeObject* heapType) {
    static destructor baseDealloc;  // one per T: a plain C function pointer
    auto* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    baseDealloc = type->tp_base->tp_dealloc;
    type->tp_dealloc = [](PyObject* self) {
      PyObject_GC_UnTrack(self);
      baseDealloc(self);
    };
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));
      if (!detail::hasLayout(self)) return 0;
      auto* inst = reinterpret_cast<py::detail::instance*>(self);
      auto vh = inst->get_value_and_holder();
      if (!vh.holder_constructed()) return 0;
      return vh.template value_ptr<T>()->gcTraverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (!detail::hasLayout(self)) return 0;
      auto* inst = reinterpret_cast<py::detail::instance*>(self);
      auto vh = inst->get_value_and_holder();
      if (vh.holder_constructed()) vh.template value_ptr<T>()->gcClear();
      return 0;
    };
  });
}

template <class T>
T* instanceOf(PyObject* self) noexcept {
  // The simple layout (one C++ class, no multiple inheritance) is read
  // directly: this is on the hot path of every fast method.
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) {
    if (inst->simple_holder_constructed) return static_cast<T*>(inst->simple_value_holder[0]);
  } else if (inst->nonsimple.values_and_holders != nullptr) {
    auto vh = inst->get_value_and_holder();
    if (vh.holder_constructed()) return vh.template value_ptr<T>();
  }
  PyErr_Format(PyExc_TypeError, "%.200s object is not initialized", Py_TYPE(self)->tp_name);
  return nullptr;
}

template <class T>
T& processWide(const char* key) {
  void* p = py::get_shared_data(key);
  if (!p) p = py::set_shared_data(key, new T());
  return *static_cast<T*>(p);
}

}  // namespace qor
