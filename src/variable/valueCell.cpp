// valueCell: a program's value variable, and the one place where arithmetic
// on program values is defined.
//
// Indivisible steps without a lock of their own: every operation runs with
// the GIL held and never hands it over on purpose.  For the kinds of values a
// program holds (none, booleans, numbers, texts, byte strings, lists,
// objects) the interpreter's own operations run as C code without evaluating
// Python code, so no other thread can run between reading the value and
// storing the result.  The one remaining way the GIL could change hands is the
// cyclic garbage collector running finalizers while an operation allocates;
// the operations are written so that even then the step stays indivisible:
//  * arithmetic stores a new result only if the cell still holds the value it
//    was computed from, and otherwise computes again on the current value;
//    a list changed in place (plus, multiply) is changed by the list type in
//    one step;
//  * setListValue allocates everything it needs before it reads the value,
//    and then reads, checks and replaces the stretch without allocating.
// A list handed out by getValue is only ever changed by such single steps, so
// a reader never sees it half changed.

#include <qor_cellApi.hpp>
#include <qor_support.hpp>
#include <memory>

namespace py = pybind11;

namespace {

qor::HostRef g_host;
qor::HostClass g_operators;  // the host's MathOperatorType

class ValueCell {
 public:
  ValueCell(py::object value, py::object name) : value_(std::move(value)), name(std::move(name)) {}
  ValueCell(const ValueCell&) = delete;
  ValueCell& operator=(const ValueCell&) = delete;

  ~ValueCell() {
    // pybind11 deallocates with the GIL held.  sys.stdout is looked up
    // without an import: cells may end while the interpreter shuts down.
    try {
      PyObject* out = PySys_GetObject("stdout");  // borrowed
      if (out && out != Py_None)
        py::handle(out).attr("write")(py::str("ValueCell instance is deleted.\n"));
    } catch (py::error_already_set& e) {
      qor::reportUnraisable(e, py::none());
    }
  }

  const py::object& value() const { return value_; }
  void setValue(py::object v) { value_ = std::move(v); }

  // One in-place arithmetic step: value = op(value, operand).
  void apply(binaryfunc op, py::handle operand) {
    for (;;) {
      py::object left = value_;  // keeps the operand alive during op
      PyObject* r = op(left.ptr(), operand.ptr());
      if (!r) throw py::error_already_set();  // nothing stored
      py::object result = py::reinterpret_steal<py::object>(r);
      if (result.ptr() == left.ptr()) return;  // changed in place, still stored
      if (value_.ptr() == left.ptr()) {
        value_ = std::move(result);
        return;
      }
      // another thread stored meanwhile: compute again on its value
    }
  }

  void setListValue(py::handle startIndex, py::handle endIndex, py::handle valueList);

  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(value_.ptr());
    Py_VISIT(name.ptr());
    return 0;
  }
  void gcClear() {
    value_ = py::none();
    name = py::none();
  }

 private:
  py::object value_;

 public:
  py::object name;
};

bool isBound(py::handle b) { return b.is_none() || PyLong_Check(b.ptr()); }

// A bound as an index into a list of length n (None is `dflt`).  Out-of-range
// integers are clamped, as slicing does.
Py_ssize_t boundIndex(py::handle b, Py_ssize_t dflt, Py_ssize_t n) {
  if (b.is_none()) return dflt;
  Py_ssize_t i = PyNumber_AsSsize_t(b.ptr(), nullptr);  // clamps, never fails for ints
  if (i < 0) i += n;
  if (i < 0) i = 0;
  if (i > n) i = n;
  return i;
}

void ValueCell::setListValue(py::handle startIndex, py::handle endIndex, py::handle valueList) {
  // Everything that allocates comes first: a new list of the items, also
  // when valueList is the stored list itself (its items are taken before the
  // replacement begins).
  py::object items;
  bool notIterable = false;  // a kind failure, reported after the other checks
  if (PyObject* l = PySequence_List(valueList.ptr())) {
    items = py::reinterpret_steal<py::object>(l);
  } else {
    // anything but a kind failure (the exit request, an interrupt) goes out at once
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    notIterable = true;
  }
  if (!isBound(startIndex) || !isBound(endIndex)) {
    // kind of the stored value is reported first
    qor::checkValue(value_, qor::Kind::List, true);
    py::handle bad = isBound(startIndex) ? endIndex : startIndex;
    qor::throwTypeError(std::string("Expected int, got ") + qor::typeName(bad));
  }
  qor::checkValue(value_, qor::Kind::List, true);
  if (notIterable) {
    // a slice of a list takes any iterable; anything else gets the list's own text
    PyErr_SetString(PyExc_TypeError, "can only assign an iterable");
    throw py::error_already_set();
  }
  // From here on nothing allocates until the list has been changed.
  PyObject* list = value_.ptr();
  Py_ssize_t n = PyList_GET_SIZE(list);
  Py_ssize_t lo = boundIndex(startIndex, 0, n);
  Py_ssize_t hi = boundIndex(endIndex, n, n);
  if (hi < lo) hi = lo;
  if (PyList_SetSlice(list, lo, hi, items.ptr()) < 0) throw py::error_already_set();
}

// The five operations: method name, MathOperatorType member, number protocol.
struct Operation {
  const char* method;
  const char* member;
  binaryfunc op;
};
const Operation kOperations[] = {{"plus", "PLUS", PyNumber_InPlaceAdd},
                                 {"minus", "MINUS", PyNumber_InPlaceSubtract},
                                 {"multiply", "MULTIPLY", PyNumber_InPlaceMultiply},
                                 {"divide", "DIVIDE", PyNumber_InPlaceTrueDivide},
                                 {"remain", "REMAIN", PyNumber_InPlaceRemainder}};

// The five member names, interned at module init (kept for good).
PyObject* g_memberNames[5] = {};

// The host's MathOperatorType members, read at each call.  A member value
// found in the class is taken again while the class is the same plain class
// with the same version tag (any change of a class attribute gives the class
// a new tag), which gives the value the class holds now without looking it
// up.  Used under the GIL only.
struct OperatorMembers {
  PyObject* cls = nullptr;
  unsigned int tag = 0;
  PyObject* values[5] = {};  // borrowed from the class while its tag holds

  py::object get(int i) {
    py::object c = g_operators.get();
    auto* t = reinterpret_cast<PyTypeObject*>(c.ptr());
    bool plain = Py_TYPE(c.ptr()) == &PyType_Type;
    if (plain && c.ptr() == cls && tag != 0 &&
        PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == tag) {
      if (values[i]) return py::reinterpret_borrow<py::object>(values[i]);
    } else {
      cls = nullptr;
      tag = 0;
      for (PyObject*& v : values) v = nullptr;
    }
    py::object v = g_operators.member(g_memberNames[i]);
    // remembered only when it is the class's own plain value
    if (plain && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
        _PyType_Lookup(t, g_memberNames[i]) == v.ptr()) {
      if (cls != c.ptr() || tag != t->tp_version_tag) {
        for (PyObject*& old : values) old = nullptr;
        cls = c.ptr();
        tag = t->tp_version_tag;
      }
      values[i] = v.ptr();
    }
    return v;
  }
};
OperatorMembers g_members;

// mathOperate(operator, value): the operator is compared with the host's
// members, read at each call, in the order of kOperations; the first equal
// member selects the operation; none equal: nothing happens.
void mathOperate(ValueCell& c, py::handle op, py::handle value) {
  qor::checkArg(op, qor::Kind::Str, "operator");
  for (int i = 0; i < 5; ++i) {
    py::object member = g_members.get(i);
    if (qor::equalTexts(op.ptr(), member.ptr())) return c.apply(kOperations[i].op, value);
  }
}

// getValue, setValue, mathOperate and setListValue are on the node
// interpreter's hot path: plain C methods, without pybind11's argument
// dispatch.
PyObject* fastGetValue(PyObject* self, PyObject*) {
  ValueCell* c = qor::instanceOf<ValueCell>(self);
  if (!c) return nullptr;
  return py::object(c->value()).release().ptr();
}

PyObject* fastSetValue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* v = qor::oneArg("setValue", "value", args, nargs, kwnames);
  if (!v) return nullptr;
  ValueCell* c = qor::instanceOf<ValueCell>(self);
  if (!c) return nullptr;
  c->setValue(py::reinterpret_borrow<py::object>(v));
  Py_RETURN_NONE;
}

PyObject* fastMathOperate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const char* const names[] = {"operator", "value"};
  PyObject* in[2];
  if (!qor::bindArgs("mathOperate", names, 2, 2, args, nargs, kwnames, in)) return nullptr;
  ValueCell* c = qor::instanceOf<ValueCell>(self);
  if (!c) return nullptr;
  return qor::guarded([&] {
    mathOperate(*c, in[0], in[1]);
    return py::none();
  });
}

PyObject* fastSetListValue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const char* const names[] = {"startIndex", "endIndex", "valueList"};
  PyObject* in[3];
  if (!qor::bindArgs("setListValue", names, 3, 3, args, nargs, kwnames, in)) return nullptr;
  ValueCell* c = qor::instanceOf<ValueCell>(self);
  if (!c) return nullptr;
  return qor::guarded([&] {
    c->setListValue(in[0], in[1], in[2]);
    return py::none();
  });
}

// METH_FASTCALL | METH_KEYWORDS: stored as a PyCFunction, called with its own signature
template <class F>
PyCFunction fastCall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The direct C entries (qor_cellApi.hpp): the same operations as the methods.
template <class F>
int entry(PyObject* self, F f) {
  ValueCell* c = qor::instanceOf<ValueCell>(self);
  if (!c) return -1;
  PyObject* r = qor::guarded([&] {
    f(*c);
    return py::none();
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

qor::CellApi g_cellApi = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    [](PyObject* self) -> PyObject* { return fastGetValue(self, nullptr); },
    [](PyObject* self, PyObject* value) {
      return entry(self, [&](ValueCell& c) { c.setValue(py::reinterpret_borrow<py::object>(value)); });
    },
    [](PyObject* self, PyObject* op, PyObject* value) {
      return entry(self, [&](ValueCell& c) { mathOperate(c, op, value); });
    },
    [](PyObject* self, PyObject* start, PyObject* end, PyObject* values) {
      return entry(self, [&](ValueCell& c) { c.setListValue(start, end, values); });
    },
};

PyMethodDef kGetValue = {"getValue", fastGetValue, METH_NOARGS, "The stored value itself."};
PyMethodDef kSetValue = {"setValue", fastCall(fastSetValue), METH_FASTCALL | METH_KEYWORDS,
                         "setValue(value): store value itself."};
PyMethodDef kMathOperate = {
    "mathOperate", fastCall(fastMathOperate), METH_FASTCALL | METH_KEYWORDS,
    "mathOperate($self, /, operator, value)\n--\n\n"
    "Apply the MathOperatorType operation named by operator with value."};
PyMethodDef kSetListValue = {
    "setListValue", fastCall(fastSetListValue), METH_FASTCALL | METH_KEYWORDS,
    "setListValue($self, /, startIndex, endIndex, valueList)\n--\n\n"
    "Replace the stretch startIndex:endIndex of the stored list by valueList."};

}  // namespace

PYBIND11_MODULE(valueCell, m) {
  qor::initSupport();
  g_host.init(m);
  g_host.preload({"const.mathOperatorType"});
  g_operators.init(g_host, "const.mathOperatorType", "MathOperatorType");
  for (int i = 0; i < 5; ++i) {
    g_memberNames[i] = PyUnicode_InternFromString(kOperations[i].member);
    if (!g_memberNames[i]) throw py::error_already_set();
  }

  py::class_<ValueCell, std::unique_ptr<ValueCell>> cls(m, "ValueCell",
                                                        qor::gcSupport<ValueCell>());
  cls.def(py::init([](py::object value, py::object name) {
            return std::make_unique<ValueCell>(std::move(value), std::move(name));
          }),
          py::arg("value"), py::arg("name") = py::none())
      .def_readwrite("name", &ValueCell::name);
  qor::addFastMethod(cls, &kGetValue);
  qor::addFastMethod(cls, &kSetValue);
  qor::addFastMethod(cls, &kMathOperate);
  qor::addFastMethod(cls, &kSetListValue);
  // the direct entries, with the methods as installed (kept for good)
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto own = [&](const char* name) {
    PyObject* d = _PyType_Lookup(type, py::str(name).ptr());
    if (!d) throw std::runtime_error(std::string("valueCell: no method ") + name);
    Py_INCREF(d);
    return d;
  };
  g_cellApi.type = type;
  g_cellApi.getValueDescr = own("getValue");
  g_cellApi.setValueDescr = own("setValue");
  g_cellApi.mathOperateDescr = own("mathOperate");
  g_cellApi.setListValueDescr = own("setListValue");
  Py_INCREF(type);
  m.attr("_cellApi") = py::capsule(&g_cellApi, qor::kCellApiName);
  for (const Operation& o : kOperations)
    cls.def(o.method, [op = o.op](ValueCell& c, py::object v) { c.apply(op, v); },
            py::arg("value"));
}
