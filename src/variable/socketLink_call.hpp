// Plain C entry points for the link's operations on the hot path (write and
// read of every TCP/IP node): argument binding without pybind11's dispatch,
// and C++ errors handed back to CPython as Python errors.
#pragma once

#include <qor_support.hpp>

#include <exception>

namespace qor::socklink {

namespace py = pybind11;

// Binds a METH_FASTCALL | METH_KEYWORDS call to `names` (positional first,
// then by keyword).  out[i] is the borrowed argument, or stays nullptr when
// the optional argument was not given; the first `required` must be given.
// False with a TypeError set when the call does not fit, worded as Python
// words it for a function of its own.
bool bindArgs(const char* func, const char* const* names, int count, int required,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Runs f (which returns a py::object) and passes its result to CPython, or
// nullptr with the Python error set when it threw.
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

}  // namespace qor::socklink
