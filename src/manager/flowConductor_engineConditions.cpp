// FlowConductor, node interpreter: conditions of IF, ELIF, WAIT and user
// events, in scalar and array form, and the six comparisons.
#include "flowConductor_engine.hpp"

namespace qor::conductor {

namespace engine {

namespace {

// Row numbers follow the operator order ==, !=, >=, <=, >, <, shared with k_.operators and the
// symbols table in scalarCompare. A failed comparison raises through fail().
bool applyRow(int row, PyObject* l, PyObject* r) {
  static constexpr int ops[6] = {Py_EQ, Py_EQ, Py_GE, Py_LE, Py_GT, Py_LT};
  int res = PyObject_RichCompareBool(l, r, ops[row]);
  if (res < 0) fail();
  // Row 1 negates an equality test, so != relies on __eq__ and never calls __ne__.
  return row == 1 ? res == 0 : res == 1;
}

// The view points into the string's own UTF-8 buffer and is valid only while s stays alive.
std::string_view utf8View(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) fail();
  return std::string_view(p, n);
}

}  // namespace

// The left type selects the form. A scalar form compares two values; an array form compares a
// slice of the left list with a right list.
bool Engine::condition(PyObject* node) {
  checkArg(node, Kind::Dict, "node");
  const auto& z = k_.z;
  py::object left = named(node, z.IF_LEFT_VAR_NAME);
  py::object rightKind = textField(node, z.IF_RIGHT_VAR_TYPE);
  py::object op = textField(node, z.IF_OPERATOR);
  py::object leftType = item(node, z.IF_LEFT_VAR_TYPE.ptr());
  if (!containsArray(leftType.ptr(), k_.array.ptr())) {
    py::object lv = getValue(left.ptr());
    py::object rv;
    if (textEq(rightKind.ptr(), k_.assignVar.ptr()))
      rv = getValue(named(node, z.IF_RIGHT_VAR_VALUE).ptr());
    else if (textEq(rightKind.ptr(), k_.assignInput.ptr()))
      rv = item(node, z.IF_RIGHT_VAR_VALUE.ptr());
    else
      rv = py::none();
    return scalarCompare(lv.ptr(), rv.ptr(), op.ptr());
  }
  // array form
  py::object startKind = item(node, z.IF_LEFT_VAR_ARR_START_INDEX_TYPE.ptr());
  py::object start;
  if (textEq(startKind.ptr(), k_.assignInput.ptr()))
    start = item(node, z.IF_LEFT_VAR_ARR_START_INDEX_VALUE.ptr());
  else if (textEq(startKind.ptr(), k_.assignVar.ptr()))
    start = getValue(named(node, z.IF_LEFT_VAR_ARR_START_INDEX_VAR_NAME).ptr());
  else
    start = steal(PyLong_FromLong(0));
  expectIntStrict(start.ptr());
  py::object length = item(node, z.IF_LEFT_VAR_ARR_DATA_LEN.ptr());
  // Example: start 2 and data length 3 give end 5, so the slice holds elements 2 to 4.
  py::object end = steal(PyNumber_Add(start.ptr(), length.ptr()));
  expectIntStrict(end.ptr());
  py::object leftValue = getValue(left.ptr());
  if (!PyList_Check(leftValue.ptr())) expected("list", leftValue.ptr());
  // The value must be a list before slicing; another type is reported as an error.
  py::object leftList = sliceOf(leftValue.ptr(), start.ptr(), end.ptr());
  py::object rightList;
  if (textEq(rightKind.ptr(), k_.assignInput.ptr())) {
    py::object text = item(node, z.IF_RIGHT_VAR_VALUE.ptr());
    if (!PyUnicode_Check(text.ptr())) expected("unicode", text.ptr());
    // The right text is parsed as a literal. A non-list result is wrapped as [lit], so "5" matches
    // only a one-element slice equal to [5].
    py::object lit = readLiteral(text.ptr());
    if (PyList_CheckExact(lit.ptr())) {
      rightList = lit;
    } else {
      rightList = steal(PyList_New(1));
      // PyList_SET_ITEM steals a reference, hence release() instead of a copy.
      PyList_SET_ITEM(rightList.ptr(), 0, lit.release().ptr());
    }
  } else if (textEq(rightKind.ptr(), k_.assignVar.ptr())) {
    // The right slice starts at its own index but spans the same length as the left.
    py::object rstart = item(node, z.IF_RIGHT_VAR_ARR_START_INDEX.ptr());
    expectIntStrict(rstart.ptr());
    py::object rend = steal(PyNumber_Add(rstart.ptr(), length.ptr()));
    expectIntStrict(rend.ptr());
    py::object rv = getValue(named(node, z.IF_RIGHT_VAR_VALUE).ptr());
    if (!PyList_Check(rv.ptr())) expected("list", rv.ptr());
    rightList = sliceOf(rv.ptr(), rstart.ptr(), rend.ptr());
  } else {
    // Any other right kind compares the slice with an empty list.
    rightList = steal(PyList_New(0));
  }
  return compareByOperator(leftList.ptr(), rightList.ptr(), op.ptr());
}

// The operator is matched exactly against the key texts with no trimming; an unmatched operator
// yields false.
bool Engine::compareByOperator(PyObject* l, PyObject* r, PyObject* op) {
  checkArg(op, Kind::Str, "operator");
  for (int i = 0; i < 6; ++i)
    if (textEq(op, k_.operators[i].ptr())) return applyRow(i, l, r);
  return false;
}

bool Engine::scalarCompare(PyObject* l, PyObject* r, PyObject* op) {
  checkArg(op, Kind::Str, "operator");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(op, &n);
  if (!p) fail();
  std::string_view sym(p, n);
  // ASCII operators are trimmed in place. Other strings go through str.strip, and the result is
  // held in stripped so the view stays valid.
  bool ascii = PyUnicode_IS_ASCII(op);
  py::object stripped;
  if (ascii) {  // the white space that str.strip removes
    auto blank = [](char c) { return Py_UNICODE_ISSPACE(static_cast<unsigned char>(c)); };
    while (!sym.empty() && blank(sym.front())) sym.remove_prefix(1);
    while (!sym.empty() && blank(sym.back())) sym.remove_suffix(1);
  } else {
    stripped = call0(op, k_.n.strip.ptr());
    sym = utf8View(stripped.ptr());
  }
  static constexpr const char* symbols[6] = {"==", "!=", ">=", "<=", ">", "<"};
  for (int i = 0; i < 6; ++i)
    if (sym == symbols[i]) return applyRow(i, l, r);
  return false;  // no such comparison
}

}  // namespace engine

using namespace engine;

// Each call builds a short-lived Engine over the current engine keys.
bool FlowConductor::getConditionResult(py::handle node) {
  auto k = engineKeys();
  return Engine(*this, *k).condition(node.ptr());
}

bool FlowConductor::compare(py::handle leftVar, py::handle rightVar, py::handle op) {
  auto k = engineKeys();
  return Engine(*this, *k).compareByOperator(leftVar.ptr(), rightVar.ptr(), op.ptr());
}

}  // namespace qor::conductor
