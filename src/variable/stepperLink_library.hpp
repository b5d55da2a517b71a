// Access to the motion library (four wrapper modules loaded by name with the
// link module) and the per-link re-entrant lock around its calls.
#pragma once

#include <qor_support.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qor::stepper {

namespace py = pybind11;

HostRef& host();

// Imports <root>.variable.include_x64.<module> for the four wrapper modules
// (called once from the module's init; a module that cannot be imported
// makes the link module fail to load).
void loadLibrary();

// A name of the library as its wrapper modules give it: the modules are
// searched as a chain of star imports would bind the name (a later module
// wins).  NameError when none has it.
py::object lib(const char* name);

// library function `fn` called with the arguments as given
template <class... Args>
py::object call(const char* fn, Args&&... args) {
  return lib(fn)(std::forward<Args>(args)...);
}

// code == FMM_OK (Python equality)
bool isOk(py::handle code);
// (bits & mask) != 0, with Python's operators
bool masked(py::handle bits, py::handle mask);
// bool(v)
bool truth(py::handle v);
// v == n (Python equality)
bool equalsInt(py::handle v, long n);
// `a, b = value`, with Python's errors for anything that is not two values
std::pair<py::object, py::object> unpack2(py::handle value);
// str(v)
std::string text(py::handle v);

// Runs body; a failure that `except Exception` would catch comes back as
// its text (the exit request and other base exceptions pass through).
template <class F>
std::optional<std::string> caught(F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return text(e.value());
  } catch (py::builtin_exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One link's re-entrant lock.  A thread that has to wait for it waits with
// the GIL released, so the holder (which calls the library through Python)
// can go on; the lock is taken without releasing the GIL when it is free.
class IoLock {
 public:
  void lock() {
    if (!mutex_.try_lock()) qor::nogil([this] { mutex_.lock(); });
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using Held = std::lock_guard<IoLock>;

}  // namespace qor::stepper
