// FlowConductor, function table entries: the callable stored under a user
// function's name.  Calling it (without arguments) runs the function's child
// nodes through the function-tree entry.  A small C type with vectorcall, so
// a CALLFUNC node pays no argument dispatch on its way to the function body.
#include "flowConductor.hpp"

#include <cxxabi.h>
#include <structmember.h>

namespace qor::conductor {

namespace {

struct UserFuncCall {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* conductor;  // the FlowConductor wrapper, kept alive for fc
  FlowConductor* fc;    // the instance inside it
  PyObject* node;       // the function node (dict)
  PyObject* runner;     // shown in the repr
};

// C++ errors leave as Python errors, translated as for a bound method.
void setPythonError() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators))
      return;
    if (py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators))
      return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

PyObject* callUserFunc(PyObject* callable, PyObject* const*, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<UserFuncCall*>(callable);
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "a user function takes no arguments");
    return nullptr;
  }
  if (!self->conductor || !self->node) {
    PyErr_SetString(PyExc_RuntimeError, "the user function was cleared");
    return nullptr;
  }
  // Owned for the call: the table entry may be replaced while the body runs.
  py::object conductor = py::reinterpret_borrow<py::object>(self->conductor);
  py::object node = py::reinterpret_borrow<py::object>(self->node);
  try {
    self->fc->runUserFunc(node);
  } catch (...) {
    setPythonError();
    return nullptr;
  }
  Py_RETURN_NONE;
}

int traverseUserFunc(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<UserFuncCall*>(o);
  Py_VISIT(self->conductor);
  Py_VISIT(self->node);
  Py_VISIT(self->runner);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

int clearUserFunc(PyObject* o) {
  auto* self = reinterpret_cast<UserFuncCall*>(o);
  Py_CLEAR(self->conductor);
  Py_CLEAR(self->node);
  Py_CLEAR(self->runner);
  return 0;
}

void deallocUserFunc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  clearUserFunc(o);
  PyObject_GC_Del(o);
  Py_DECREF(type);
}

// functools.partial(runner, conductor, node): the call it stands for.
PyObject* reprUserFunc(PyObject* o) {
  auto* self = reinterpret_cast<UserFuncCall*>(o);
  int status = Py_ReprEnter(o);
  if (status != 0) return status < 0 ? nullptr : PyUnicode_FromString("...");
  PyObject* r = nullptr;
  if (self->runner && self->conductor && self->node)
    r = PyUnicode_FromFormat("functools.partial(%R, %R, %R)", self->runner, self->conductor,
                             self->node);
  else
    r = PyUnicode_FromString("functools.partial(<cleared>)");
  Py_ReprLeave(o);
  return r;
}

// The type, made at module init and leaked.
PyTypeObject* g_userFuncType = nullptr;

}  // namespace

void initUserFuncType() {
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(UserFuncCall, vectorcall), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_traverse, reinterpret_cast<void*>(traverseUserFunc)},
                                {Py_tp_clear, reinterpret_cast<void*>(clearUserFunc)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(deallocUserFunc)},
                                {Py_tp_repr, reinterpret_cast<void*>(reprUserFunc)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  static PyType_Spec spec = {"flowConductor.userFunction", sizeof(UserFuncCall), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  g_userFuncType = reinterpret_cast<PyTypeObject*>(type);
}

py::object makeUserFuncCall(FlowConductor& fc, py::handle node, py::handle runner) {
  auto* self = PyObject_GC_New(UserFuncCall, g_userFuncType);
  if (!self) throw py::error_already_set();
  self->vectorcall = callUserFunc;
  self->conductor = fc.selfObject().release().ptr();
  self->fc = &fc;
  self->node = py::handle(node).inc_ref().ptr();
  self->runner = py::handle(runner).inc_ref().ptr();
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace qor::conductor
