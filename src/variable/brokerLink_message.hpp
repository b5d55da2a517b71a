// The messages of a BrokerLink: the payload rules of publishing and the
// store of received messages (the latest one and a bounded history).
#pragma once

#include <qor_support.hpp>

#include <deque>
#include <mutex>
#include <string>

namespace qor::brokerlink {

namespace py = pybind11;

// The payload published for `msg`: none -> empty; a text -> the text with
// every ' made "; any other value -> its JSON text (", " and ": ", non-ASCII
// kept), or, when the JSON writer refuses it, its text form with every '
// made ".  False when the payload has no UTF-8 form (a lone surrogate).
bool payloadOf(py::handle msg, std::string& out);

// A received message as the link keeps it: the payload's JSON object (the
// payload must be UTF-8 text holding a JSON object, parsed by
// CommonKit.strToJson) with its member "topic" set to the arrival topic; a
// null object when the payload gives none.
py::object messageOf(py::handle strToJson, const std::string& topic, const std::string& payload);

// A copy that shares nothing changeable with `v`: dicts and lists are made
// anew all the way down, other values of a JSON tree are immutable and
// shared; anything else goes through copy.deepcopy.
py::object deepCopy(py::handle v);

// The latest received message and the history of received messages (oldest
// first, at most kHistoryLimit + 1).  Each operation is one step for every
// other thread.  The lock guards the containers only: it is taken with the
// interpreter lock held, never across a call into Python, and what an
// operation takes out is let go after the lock is released.
class MessageStore {
 public:
  static constexpr std::size_t kHistoryLimit = 100;

  // Keeps `latest` in the slot and `copy` at the end of the history.
  void keep(py::object latest, py::object copy);
  py::object takeLatest();  // none when empty
  py::object takeFirst();   // none when empty
  void clear();

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

 private:
  std::mutex mutex_;
  py::object latest_;
  std::deque<py::object> history_;
};

}  // namespace qor::brokerlink
