/*
 * Converts values to publish payloads and received payloads to dict messages, and keeps received
 * messages in a store of one latest slot plus a bounded oldest-first history. Each MessageStore
 * operation moves objects in or out under its mutex and lets the removed ones go only after the
 * lock is released, so any Python code run when they are freed runs outside the lock. gcTraverse
 * and gcClear let Python's cycle collector see and drop the stored references.
 */
#include "brokerLink_message.hpp"

#include <utility>

namespace qor::brokerlink {

namespace {

// text with every ' made "
py::object quotesSwapped(py::handle text) {
  return py::reinterpret_borrow<py::object>(text).attr("replace")("'", "\"");
}

py::object jsonText(py::handle msg) {
  // Looked up once and kept; if the import throws, dumps stays null and the next call tries again.
  static PyObject* dumps = nullptr;  // leaked: json.dumps lives as long as the process
  if (!dumps) dumps = py::object(py::module_::import("json").attr("dumps")).release().ptr();
  py::dict kwargs;
  kwargs["ensure_ascii"] = py::bool_(false);
  return py::reinterpret_borrow<py::object>(dumps)(msg, **kwargs);
}

}  // namespace

bool payloadOf(py::handle msg, std::string& out) {
  if (msg.is_none()) {
    out.clear();
    return true;
  }
  if (PyUnicode_Check(msg.ptr())) return utf8Text(quotesSwapped(msg), out);
  py::object text;
  try {
    text = jsonText(msg);
  } catch (py::error_already_set& e) {
    // Exit requests propagate; any other refusal, such as for a set, falls back to str() with
    // quotes swapped: {'a'} becomes {"a"}.
    if (qor::isExitRequest(e)) throw;
    text = quotesSwapped(py::str(msg));
  }
  return utf8Text(text, out);
}

py::object messageOf(py::handle strToJson, const std::string& topic, const std::string& payload) {
  PyObject* text = PyUnicode_DecodeUTF8(payload.data(), static_cast<Py_ssize_t>(payload.size()),
                                        "strict");
  if (!text) {
    PyErr_Clear();  // not UTF-8: no message, no line
    return py::object();
  }
  py::object parsed = py::reinterpret_borrow<py::object>(strToJson)(
      py::reinterpret_steal<py::object>(text));
  // A payload that parses to anything but a dict, such as [1, 2], gives a null object; errors
  // raised by strToJson propagate.
  if (!PyDict_Check(parsed.ptr())) return py::object();
  PyObject* topicText =
      PyUnicode_DecodeUTF8(topic.data(), static_cast<Py_ssize_t>(topic.size()), "replace");
  if (!topicText) throw py::error_already_set();
  int r = PyDict_SetItemString(parsed.ptr(), "topic", topicText);
  Py_DECREF(topicText);
  if (r < 0) throw py::error_already_set();
  return parsed;
}

py::object deepCopy(py::handle v) {
  PyObject* o = v.ptr();
  if (PyDict_CheckExact(o)) {
    py::object copy = py::reinterpret_steal<py::object>(PyDict_New());
    if (!copy) throw py::error_already_set();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      py::object item = deepCopy(value);
      if (PyDict_SetItem(copy.ptr(), key, item.ptr()) < 0) throw py::error_already_set();
    }
    return copy;
  }
  if (PyList_CheckExact(o)) {
    Py_ssize_t n = PyList_GET_SIZE(o);
    py::object copy = py::reinterpret_steal<py::object>(PyList_New(n));
    if (!copy) throw py::error_already_set();
    // The source size is re-read on each step because copying an element through copy.deepcopy can
    // run Python code.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(o); ++i)
      PyList_SET_ITEM(copy.ptr(), i, deepCopy(PyList_GET_ITEM(o, i)).release().ptr());
    return copy;
  }
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
      PyUnicode_CheckExact(o))
    return py::reinterpret_borrow<py::object>(v);
  return py::module_::import("copy").attr("deepcopy")(v);
}

void MessageStore::keep(py::object latest, py::object copy) {
  py::object replaced, dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(latest_, std::move(latest));
    // The check runs before the push, so the history holds at most kHistoryLimit + 1 entries: at
    // 101, one is dropped and one added.
    if (history_.size() > kHistoryLimit) {
      dropped = std::move(history_.front());
      history_.pop_front();
    }
    history_.push_back(std::move(copy));
  }
}

py::object MessageStore::takeLatest() {
  py::object taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken = std::move(latest_);
  }
  // The slot is emptied, so a second call returns None until keep runs again.
  return taken ? taken : py::none();
}

py::object MessageStore::takeFirst() {
  py::object taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!history_.empty()) {
      taken = std::move(history_.front());
      history_.pop_front();
    }
  }
  return taken ? taken : py::none();
}

void MessageStore::clear() {
  std::deque<py::object> history;
  py::object latest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    history.swap(history_);
    latest = std::move(latest_);
  }
}

int MessageStore::gcTraverse(visitproc visit, void* arg) {
  // the collector runs with the interpreter lock, which every holder of the
  // store's lock also holds: the lock is free here
  std::lock_guard<std::mutex> lock(mutex_);
  Py_VISIT(latest_.ptr());
  for (auto& m : history_) Py_VISIT(m.ptr());
  return 0;
}

void MessageStore::gcClear() { clear(); }

}  // namespace qor::brokerlink
