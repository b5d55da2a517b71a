/*
 * Resolves library names from four wrapper modules that are imported once and kept for the
 * process's life. It also gives helpers that apply Python's own equality, truth, bitwise-and and
 * unpacking rules to the values the library returns. Any Python failure becomes a C++ exception
 * carrying that error. loadLibrary must run before lib, because lib uses the kept module pointers
 * unchecked.
 */
#include "stepperLink_library.hpp"

#include <array>

namespace qor::stepper {

namespace {

// In load order; leaked: threads may call the library until the process ends.
constexpr std::array<const char*, 4> kModules = {
    "FAS_EziMOTIONPlusE", "MOTION_DEFINE", "ReturnCodes_Define", "MOTION_EziSERVO2_DEFINE"};
// These stay null until loadLibrary runs, and a later load keeps the first module objects.
std::array<PyObject*, 4> g_modules{};

}  // namespace

HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

void loadLibrary() {
  // An empty root gives "variable.include_x64.MOTION_DEFINE", and a root "app" gives
  // "app.variable.include_x64.MOTION_DEFINE".
  std::string base = host().root().empty() ? std::string("variable.include_x64.")
                                           : host().root() + ".variable.include_x64.";
  for (std::size_t i = 0; i < kModules.size(); ++i) {
    py::object m = py::module_::import((base + kModules[i]).c_str());
    // release leaves the reference in the array, so the module is never freed; on a repeat load
    // the new reference drops at scope end.
    if (!g_modules[i]) g_modules[i] = m.release().ptr();
  }
}

py::object lib(const char* name) {
  py::str key(name);
  // Searching from the last module back means a name defined twice resolves to the later module.
  for (std::size_t i = g_modules.size(); i-- > 0;) {
    PyObject* dict = PyModule_GetDict(g_modules[i]);  // borrowed
    PyObject* v = PyDict_GetItemWithError(dict, key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    // Null with no error means the name is absent from this module, so the next one is tried.
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

bool isOk(py::handle code) {
  py::object ok = lib("FMM_OK");
  int r = PyObject_RichCompareBool(code.ptr(), ok.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool truth(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equalsInt(py::handle v, long n) {
  py::int_ value(n);
  int r = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool masked(py::handle bits, py::handle mask) {
  py::object both = py::reinterpret_steal<py::object>(PyNumber_And(bits.ptr(), mask.ptr()));
  if (!both) throw py::error_already_set();
  return !equalsInt(both, 0);
}

std::pair<py::object, py::object> unpack2(py::handle value) {
  PyObject* v = value.ptr();
  // Exact two-item tuples and lists are unpacked directly; any other length falls through so the
  // iterator path raises the matching error.
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    if (n == 2) {
      PyObject** items = PySequence_Fast_ITEMS(v);
      return {py::reinterpret_borrow<py::object>(items[0]),
              py::reinterpret_borrow<py::object>(items[1])};
    }
  }
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", qor::typeName(v));
    }
    throw py::error_already_set();
  }
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    got[i] = py::reinterpret_steal<py::object>(item);
  }
  // A third item means too many values; null with an error set means the iteration itself failed.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(got[0]), std::move(got[1])};
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

}  // namespace qor::stepper
