/*
 * Binds the arguments of a vectorcall-style call (positional values first, then keyword values
 * named by a tuple) into one slot per parameter name, and raises TypeError with CPython-like
 * messages for too many, unknown, repeated or missing arguments.
 */
#include "socketLink_call.hpp"

namespace qor::socklink {

bool bindArgs(const char* func, const char* const* names, int count, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Every slot starts null, so a null slot later means "not given".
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
    // Keyword values follow the positional ones in args, so f(1, b=2) gives nargs 1 and kwnames
    // ('b',), and b's value is args[1].
    out[slot] = args[nargs + k];
  }
  // Only the first `required` names must be filled, and the rest stay null when not given.
  for (int i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", func, names[i]);
      return false;
    }
  }
  return true;
}

}  // namespace qor::socklink
