// TillRelay: order completion, the order watchdog and order requests.
#include <algorithm>

#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

namespace {
// Checks run at most every 3 s, with a 0.1 s sleep between passes. A failed publication waits 0.1,
// 0.3, 0.5, 0.7, then 0.9 s across the five attempts.
constexpr double kCheckPeriod = 3.0;  // watchdog checks
constexpr double kPassPause = 0.1;    // watchdog passes
constexpr int kAttempts = 5;          // order-complete publications
constexpr double kFirstRetryPause = 0.1, kRetryStep = 0.2, kRetryPauseCap = 1.0;
constexpr std::size_t kCompletedKept = 5;
}  // namespace

void TillRelay::watchdogThread() {
  double last = 0;
  // The loop depends only on the host's running flag; the log line follows its end.
  while (host().running()) {  // a stop of the relay does not end it
    double now = wallClock();
    if (now - last >= kCheckPeriod) {
      last = now;
      runCheck();
    }
    qor::sleepSeconds(kPassPause);
  }
  host().logPrint(std::string("============ _orderWatchdogThreadHandler terminated..."));
}

void TillRelay::runCheck() {
  py::object handler = orderHandler;
  py::int_ pickup(ORDER_STATE_PICKUP_ENABLE);
  auto count = [&] { return handler.attr("getOrderCount")(); };
  // Pickup-enabled cups are removed smallest orderId first. Completion is published only when no
  // cup of that id remains: for order 12 with two pickup cups, only the second removal publishes.
  while (py::int_(count()) > py::int_(0)) {
    py::object cup = handler.attr("getOrderItemByState")(pickup);
    if (cup.is_none()) break;
    py::object id = cup.attr("orderId");
    handler.attr("removeOrderItem")(cup);
    if (handler.attr("getOrderItemById")(id).is_none()) {
      publishOXAOrderComplete(id);
      addCompletedOrder(id);
    }
  }
  // The count is taken after the removals, and one order is requested when it is below
  // minOrderCount_.
  int below = PyObject_RichCompareBool(count().ptr(), minOrderCount_.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) publishOXAOrderRequest(py::int_(1));
}

void TillRelay::publishOXAOrderComplete(py::object orderId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  py::dict msg = message({{"code", py::str("ORDER_COMPLETE")},
                          {"storeId", storeId_},
                          {"data", message({{"orderId", orderId}})}});
  py::str text = jsonText(msg);  // every attempt sends this same text
  py::object topic = oxaKey("TOPIC_OXA_QOR");
  double pause = kFirstRetryPause;
  for (int n = 1; n <= kAttempts; ++n) {
    // oxaComm_ is read again on each attempt, so a link replaced between attempts is used.
    py::object link = oxaComm_;
    py::object sent = link.attr("write")(topic, text);
    int ok = PyObject_IsTrue(sent.ptr());
    if (ok < 0) throw py::error_already_set();
    if (ok) {
      host().logPrint(cat("publish order complete @@@ !!! ", text));
      return;
    }
    host().logPrint(cat("MQTT 변수 write 실패 (재시도 ", std::to_string(n), "/",
                        std::to_string(kAttempts), ")"));
    qor::sleepSeconds(pause);
    pause = std::min(pause + kRetryStep, kRetryPauseCap);
  }
  // After five failures only a warning is logged; the caller sees no exception.
  host().logPrint(cat("[경고] MQTT 메시지 발송 5회 실패: ", text));
}

void TillRelay::publishOXAOrderRequest(py::object quantity) {
  qor::checkArg(quantity, Kind::Int, "Quantity");
  publish(oxaKey("TOPIC_OXA_QOR"),
          message({{oxaKey("KEY_CODE"), py::str("ORDER_LIST_REQ")},
                   {oxaKey("KEY_STORE_ID"), storeId_},
                   {oxaKey("KEY_DATA"), message({{"orderQuantity", quantity}})}}));
}

void TillRelay::addCompletedOrder(py::object orderId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  completed_.push_back(std::move(orderId));
  // Only the last five ids are kept. The oldest is held in a local until after the erase.
  if (completed_.size() > kCompletedKept) {
    py::object oldest = std::move(completed_.front());
    completed_.erase(completed_.begin());
  }
}

bool TillRelay::checkCompletedOrder(py::object orderId) const {
  qor::checkArg(orderId, Kind::Int, "orderId");
  // The loop runs over a copy, and the first equal id ends it.
  std::vector<py::object> ids = completed_;  // integers only: no Python runs
  for (auto& id : ids)
    if (equal(id, orderId)) return true;
  return false;
}

}  // namespace qor::till
