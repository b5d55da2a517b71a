// TillRelay: the order relay between the runtime and the order server, the
// printer and the serving robot, over one broker link.
//
// Concurrency: every field that holds a Python object (the queues, the
// completed ids, the printer and serving states, the pause time, the link) is
// touched only with the GIL held, and no operation hands the GIL over while it
// changes one of them: the GIL is their lock.  The order list is different:
// adding an order's cups calls Python (the handler, the log, and any code a
// collection runs), which may hand the GIL over mid-order, so a Python lock
// of its own (_orderListLock) spans every step that must see an order whole:
// intake holds it across an order's checks and cups, and the system function
// manager's order taking across its steps.  The three switches are atomics,
// read by the threads at every pass.  No C++ lock is ever held here.
#pragma once

#include <atomic>
#include <deque>
#include <qor_support.hpp>
#include <string>
#include <vector>

namespace qor::till {

namespace py = pybind11;

HostRef& host();

// OXAKey.<name> and OXAMenuId.<name>, read at each use.
py::object oxaKey(const char* name);
py::object menuIdOf(const char* name);

// The host-supplied settings shared by every relay of the process: the broker
// endpoint and account, and the table from phone endings to serving-robot
// points.  Kept for the life of the process; touched with the GIL held.
struct Settings {
  py::object brokerAddr;      // text or None (not configured)
  py::object brokerPort;      // integer
  py::object brokerUserId;    // text
  py::object brokerUserPW;    // text or None (not configured)
  py::object deliveryPoints;  // list of (suffix, point) text pairs
  py::object defaultPoint;    // text
};
Settings& settings();
// TillRelay.configure(**settings): only the keywords given change.
void configure(py::object brokerAddr, py::object brokerPort, py::object brokerUserId,
               py::object brokerUserPW, py::object deliveryPoints, py::object defaultPoint);

// A FIFO queue of received messages; the GIL guards it.
class MsgQueue {
 public:
  bool empty() const { return items_.empty(); }
  void put(py::object m) { items_.push_back(std::move(m)); }
  py::object take() {
    py::object m = std::move(items_.front());
    items_.pop_front();
    return m;
  }
  // Discards every waiting message in one step (their release runs after).
  void clear() {
    std::deque<py::object> gone;
    gone.swap(items_);
  }
  int gcTraverse(visitproc visit, void* arg) {
    for (auto& m : items_) Py_VISIT(m.ptr());
    return 0;
  }

 private:
  std::deque<py::object> items_;
};

class TillRelay {
 public:
  // order states (integers) and serving states (texts)
  static constexpr long ORDER_STATE_NONE = -1;
  static constexpr long ORDER_STATE_MAKE_READY = 0;
  static constexpr long ORDER_STATE_CUP_READY = 0;
  static constexpr long ORDER_STATE_BREW_START = 1;
  static constexpr long ORDER_STATE_BREW_COMPLETE = 2;
  static constexpr long ORDER_STATE_DELIVERY_READY = 3;
  static constexpr long ORDER_STATE_PICKUP_ENABLE = 9;
  static constexpr const char* SERVING_STATE_IDLE = "CHARGING";
  static constexpr const char* SERVING_STATE_BUSY = "BUSY";

  explicit TillRelay(py::object minOrderCnt);

  // switches, start and stop
  void setUseServingRobot(py::object use);
  void setUseInventoryCheck(py::object use);
  void startOXACommunication(py::handle self, py::object storeId, py::object printerId);
  void stopOXACommunication() { running_ = false; }

  // router and printer events
  void routerThread();
  void printerThread();

  // print jobs
  void publishOXAPrintData(py::object orderId, py::object orderMenuId);
  void publishOXAPrintStart(py::object orderid);
  py::object getOXAPrintState() const;

  // order intake
  void serverThread();

  // completion, watchdog and requests
  void watchdogThread();
  void publishOXAOrderComplete(py::object orderId);
  void publishOXAOrderRequest(py::object quantity);
  void addCompletedOrder(py::object orderId);
  bool checkCompletedOrder(py::object orderId) const;

  // serving robot
  void servingThread();
  void servingPollThread();
  void publishPIMStatusRequest();
  py::list make_order_info(py::object menuIds) const;
  void publishPIMDeliveryRequest(py::object orderId, py::object menuNames);
  py::object getOXAServingState() const;

  // status heartbeat
  void heartbeatThread();

  // read-only views of the relay's own fields
  py::object link() const { return oxaComm_; }
  py::object storeId() const { return storeId_; }
  py::object printerId() const { return printerId_; }
  bool isRunning() const { return running_; }
  py::object minOrderCount() const { return minOrderCount_; }
  py::list completedOrders() const;
  py::object servingState() const { return servingState_; }
  bool useServingRobot() const { return useServing_; }
  double pauseUntil() const { return pauseUntil_; }
  bool useInventoryCheck() const { return useInventory_; }
  // the order list's lock (threading.RLock), for those that take orders
  py::object orderListLock() const { return orderListLock_; }

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  // public fields
  py::object orderHandler;
  py::object controller;

 private:
  // The relay publication rule: the message's JSON text handed to the link's
  // write; returns write's result.
  py::object publish(py::handle topic, py::handle msg) const;
  // publish, then "write MQTT : " and the message's printed form
  void publishLogged(py::handle topic, py::handle msg) const;
  // both flags up: the loop test of every thread but the watchdog
  bool active() const;
  void handleOrderList(py::handle msg);
  bool acceptInventory(py::handle orderId, py::handle details);
  void handleServingMessage(py::handle msg, bool& skipSleep);
  void runCheck();

  py::object oxaComm_;
  py::object storeId_;
  py::object printerId_;
  MsgQueue serverQueue_;
  MsgQueue printerQueue_;
  std::atomic<bool> running_{false};
  py::object printerState_;
  py::object minOrderCount_;
  std::vector<py::object> completed_;  // oldest first, at most 5
  py::object servingState_;
  MsgQueue servingQueue_;
  std::atomic<bool> useServing_{false};
  double pauseUntil_ = 0;
  std::atomic<bool> useInventory_{false};
  // Kept for the relay's life (never cleared: a lock holds no references).
  py::object orderListLock_;
};

// ---------------------------------------------------------------- forms

// One member of a message: a key (a text, or a host constant) and its value.
struct Member {
  Member(const char* k, py::object v) : key(py::str(k)), value(std::move(v)) {}
  Member(py::object k, py::object v) : key(std::move(k)), value(std::move(v)) {}
  py::object key, value;
};
// A message object with its members in the order given.
py::dict message(std::initializer_list<Member> members);
// The distinct values (by equality) in order of first occurrence, each with
// how often it stands.
std::vector<std::pair<py::object, long>> countDistinct(py::handle values);

// The relay's JSON text: ", " and ": " separators, every character outside
// ASCII as \uXXXX, and the single quote as \u0027.
py::str jsonText(py::handle value);
// Printed form for log lines: objects and lists with their members, texts
// between single quotes, True/False/None, numbers in decimal.
py::str printed(py::handle value);
// Text form of a value standing alone: a text unchanged, else printed form.
py::str textForm(py::handle value);

// The texts of the parts joined; a C string is taken as it is, any other
// part in its text form.
inline py::str part(const char* s) { return py::str(s); }
inline py::str part(const std::string& s) { return py::str(s); }
inline py::str part(py::handle v) { return textForm(v); }
py::str joinTexts(const py::list& texts);
template <class... P>
py::str cat(const P&... parts) {
  py::list texts;
  (texts.append(part(parts)), ...);
  return joinTexts(texts);
}

// Runs body; any error but the exit request reaches onError as the Python
// error it stands for (a C++ error of the binding layer included).
template <class F, class G>
void catchErrors(F&& body, G&& onError) {
  try {
    try {
      body();
    } catch (py::builtin_exception& e) {
      e.set_error();
      throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
    onError(e);
  }
}

bool equal(py::handle a, py::handle b);
// key in container, as Python's "in" tests it
bool has(py::handle container, py::handle key);
// The last four characters of a text (all of it when shorter).
py::str lastFour(py::handle text);
double wallClock();

}  // namespace qor::till
