// TillRelay: the JSON text of relay messages and the printed form of values
// in log lines.
#include <algorithm>
#include <chrono>

#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

namespace {

// repr() of a text, always between single quotes (Python's repr turns to
// double quotes for a text holding a single quote and no double quote).
py::str quoted(py::handle text) {
  py::str r = py::repr(text);
  PyObject* raw = r.ptr();
  if (PyUnicode_READ_CHAR(raw, 0) == '\'') return r;
  // "...": the inside holds no double quote and unescaped single quotes
  py::str inside =
      py::reinterpret_steal<py::str>(PyUnicode_Substring(raw, 1, PyUnicode_GET_LENGTH(raw) - 1));
  if (!inside) throw py::error_already_set();
  return cat("'", inside.attr("replace")("'", "\\'"), "'");
}

void printInto(py::handle v, py::list& out) {
  if (PyUnicode_Check(v.ptr())) {
    out.append(quoted(v));
  } else if (PyDict_Check(v.ptr())) {
    out.append(py::str("{"));
    bool first = true;
    // items() of a snapshot: a printed message is never changed meanwhile,
    // but a copy keeps the walk safe all the same
    for (auto item : py::dict(py::reinterpret_borrow<py::dict>(v))) {
      if (!first) out.append(py::str(", "));
      first = false;
      printInto(item.first, out);
      out.append(py::str(": "));
      printInto(item.second, out);
    }
    out.append(py::str("}"));
  } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    bool list = PyList_Check(v.ptr());
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(v.ptr()));
    if (!items) throw py::error_already_set();
    out.append(py::str(list ? "[" : "("));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.append(py::str(", "));
      printInto(items[i], out);
    }
    if (!list && items.size() == 1) out.append(py::str(","));
    out.append(py::str(list ? "]" : ")"));
  } else {
    out.append(py::repr(v));  // numbers, True, False, None
  }
}

}  // namespace

py::str joinTexts(const py::list& texts) {
  PyObject* joined = PyUnicode_Join(py::str("").ptr(), texts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

py::dict message(std::initializer_list<Member> members) {
  py::dict m;
  for (const Member& member : members) m[member.key] = member.value;
  return m;
}

std::vector<std::pair<py::object, long>> countDistinct(py::handle values) {
  std::vector<std::pair<py::object, long>> counts;
  for (py::handle v : values) {
    auto seen = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return equal(c.first, v); });
    if (seen != counts.end())
      ++seen->second;
    else
      counts.emplace_back(py::reinterpret_borrow<py::object>(v), 1);
  }
  return counts;
}

py::str jsonText(py::handle value) {
  py::str text = py::module_::import("json").attr("dumps")(value);
  return text.attr("replace")("'", "\\u0027");
}

py::str printed(py::handle value) {
  py::list out;
  printInto(value, out);
  return joinTexts(out);
}

py::str textForm(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return printed(value);
}

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool has(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::str lastFour(py::handle text) {
  Py_ssize_t n = PyObject_Length(text.ptr());
  if (n < 0) throw py::error_already_set();
  PyObject* tail = PySequence_GetSlice(text.ptr(), n > 4 ? n - 4 : 0, n);
  if (!tail) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(tail);
}

double wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qor::till
