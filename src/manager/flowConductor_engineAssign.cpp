// FlowConductor, node interpreter: ASSIGNMENT nodes (plain, arithmetic and
// array assignments, the value given in the node or taken from a variable).
#include "flowConductor_engine.hpp"

namespace qor::conductor::engine {

// Reads the target variable name, the math operator and the assignment kind. A non-empty operator
// combines the target with a value through mathOperate. An empty operator stores the value
// directly.
void Engine::assignment(PyObject* node) {
  const auto& z = k_.z;
  py::object target = named(node, z.ASSIGN_VAR_NAME);
  py::object op = textField(node, z.ASSIGN_VAR_MATH_OPERATOR);
  py::object kind = textField(node, z.ASSIGN_TYPE);
  // Only an exact str of length zero counts as "no operator"; anything else takes the arithmetic
  // path.
  bool plain = PyUnicode_CheckExact(op.ptr()) && PyUnicode_GET_LENGTH(op.ptr()) == 0;
  bool input = textEq(kind.ptr(), k_.assignInput.ptr());
  bool fromVar = !input && textEq(kind.ptr(), k_.assignVar.ptr());
  if (!plain) {
    py::object value;
    if (input) value = item(node, z.ASSIGN_VAR_VALUE.ptr());
    else if (fromVar) value = sourceValue(node);
    else return;
    mathOperate(target.ptr(), op.ptr(), value.ptr());
    return;
  }
  if (input) {
    py::object varType = item(node, z.ASSIGN_VAR_TYPE.ptr());
    // Array assignment writes the node's value list into the target over the range [start, start +
    // length).
    if (containsArray(varType.ptr(), k_.array.ptr())) {
      py::object values = listField(node, z.ASSIGN_VAR_VALUE);
      py::object startKind = textField(node, z.ASSIGN_VAR_ARR_START_INDEX_TYPE);
      // Start index is 0 unless the start kind is an input value or a variable.
      py::object start = steal(PyLong_FromLong(0));
      if (textEq(startKind.ptr(), k_.assignInput.ptr())) {
        // PyNumber_Long converts the given start, so a float 2.9 becomes 2.
        start = steal(PyNumber_Long(item(node, z.ASSIGN_VAR_ARR_START_INDEX_VALUE.ptr()).ptr()));
      } else if (textEq(startKind.ptr(), k_.assignVar.ptr())) {
        start = getValue(named(node, z.ASSIGN_VAR_ARR_START_INDEX_VAR_NAME).ptr());
        expectInt(start.ptr());
      }
      Py_ssize_t n = PyObject_Length(values.ptr());
      if (n < 0) fail();
      py::object count = steal(PyLong_FromSsize_t(n));
      // Example: start 2 with three values gives end 5, so elements 2, 3 and 4 are replaced.
      py::object end = steal(PyNumber_Add(start.ptr(), count.ptr()));
      setListValue(target.ptr(), start.ptr(), end.ptr(), values.ptr());
    } else {
      py::object value = item(node, z.ASSIGN_VAR_VALUE.ptr());
      setValue(target.ptr(), value.ptr());
    }
  } else if (fromVar) {
    py::object value = sourceValue(node);
    setValue(target.ptr(), value.ptr());
  }
}

// Value of the variable whose name the node gives as the read source.
py::object Engine::sourceValue(PyObject* node) {
  py::object src = named(node, k_.z.ASSIGN_READ_VAR_NAME);
  return getValue(src.ptr());
}

}  // namespace qor::conductor::engine
