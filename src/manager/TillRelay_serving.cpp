// TillRelay: the exchange with the serving robot: status polls, its replies
// and delivery requests.
#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

namespace {

// A status request goes out at most once per this many seconds.
constexpr double kPollPeriod = 1.0;     // status requests
constexpr double kPollPause = 0.1;      // poller passes
constexpr double kPassPause = 0.05;     // serving message passes
// After a delivery request, status requests and status replies are both held off for this long.
constexpr double kDeliveryPause = 5.0;  // status handling paused after a delivery request

// The menu names the robot shows, by menu id.
py::object menuName(py::handle value) {
  // A value matches by equality with an integer id, so 1000 gets its name and any id outside the
  // table gets None.
  static const std::pair<long, const char*> names[] = {
      {1000, "핫 아메리카노"}, {1001, "아이스아메리카노"}, {1003, "에스프레소"}};
  for (auto& [id, name] : names)
    if (equal(value, py::int_(id))) return py::str(name);
  return py::none();
}

}  // namespace

void TillRelay::servingPollThread() {
  // Starting at 0 makes the first pass poll at once.
  double last = 0;
  while (active()) {
    double now = wallClock();
    if (now - last >= kPollPeriod) {
      last = now;
      // Once the delivery pause has ended the request is sent; with pauseUntil_ at 0 it is never
      // held back.
      if (!(now < pauseUntil_)) publishPIMStatusRequest();
    }
    qor::sleepSeconds(kPollPause);
  }
  host().logPrint(std::string("============ _oxaServingMsgThreadHandler terminated..."));
}

void TillRelay::publishPIMStatusRequest() {
  publish(oxaKey("TOPIC_SERV_QOR"), message({{"code", py::str("PIM_STATUS_REQ")},
                                             {"data", message({{"storeId", storeId_}})}}));
}

void TillRelay::servingThread() {
  while (active()) {
    if (servingQueue_.empty()) {
      qor::sleepSeconds(kPassPause);
      continue;
    }
    py::object msg = servingQueue_.take();
    bool skipSleep = false;
    // An error in one message is logged together with that message, and the loop goes on to the
    // next.
    catchErrors([&] { handleServingMessage(msg, skipSleep); },
                [&](py::error_already_set& e) {
                  host().logPrint(cat("Error processing PIM message: ", py::str(e.value())));
                  host().logPrint(cat("Received data: ", printed(msg)));
                });
    // skipSleep is set only for a status reply dropped in the pause window, so the next queued
    // message is taken without waiting.
    if (!skipSleep) qor::sleepSeconds(kPassPause);
  }
  host().logPrint(std::string("============ _oxaServingMsgThreadHandler terminated..."));
}

void TillRelay::handleServingMessage(py::handle msg, bool& skipSleep) {
  py::object codeKey = oxaKey("KEY_CODE");
  // A message without a code is ignored, as are codes other than the two below.
  if (!has(msg, codeKey)) return;
  py::object code = msg[codeKey];
  if (equal(code, py::str("PIM_STATUS_RES"))) {
    // During the window, replies are dropped, which keeps the BUSY state that
    // publishPIMDeliveryRequest set.
    if (wallClock() < pauseUntil_) {
      skipSleep = true;  // dropped within the pause window
      return;
    }
    py::object dataKey = oxaKey("KEY_DATA");
    py::object statusKey = oxaKey("KEY_STATUS");
    // Both the data member and its status member must be present before the state changes.
    if (has(msg, dataKey) && has(msg[dataKey], statusKey)) {
      py::object status = msg[dataKey][statusKey];
      py::object old = servingState_;
      // A change is logged only when the new status differs, for example "CHARGING -> BUSY".
      if (!equal(status, old)) host().logPrint(cat("PIM Status Changed: ", old, " -> ", status));
      servingState_ = status;
    } else {
      host().logPrint(std::string("PIM Status Response: No status data found"));
    }
  } else if (equal(code, py::str("PIM_DELIVERY_RES"))) {
    host().logPrint(cat("PIM Delivery Response: ", printed(msg)));
  }
}

// For example, [1000, 1000, 5] gives [{"name": 1000's name, "num": 2}, {"name": "5", "num": 1}].
py::list TillRelay::make_order_info(py::object menuIds) const {
  qor::checkArg(menuIds, Kind::List, "menu_ids");
  // distinct values by equality, in order of first occurrence, with counts;
  // every value must be countable (hashable), as a counter's keys are
  py::list items = py::reinterpret_steal<py::list>(PySequence_List(menuIds.ptr()));
  if (!items) throw py::error_already_set();
  // Every value is hashed before counting, so an unhashable value raises here even though
  // countDistinct itself compares only by equality.
  for (py::handle v : items)
    if (PyObject_Hash(v.ptr()) == -1) throw py::error_already_set();
  py::list info;
  for (auto& [value, num] : countDistinct(items)) {
    py::object name = menuName(value);
    // A menu id with no name is shown as its str form.
    info.append(message(
        {{"name", name.is_none() ? py::object(py::str(value)) : name}, {"num", py::int_(num)}}));
  }
  return info;
}

void TillRelay::publishPIMDeliveryRequest(py::object orderId, py::object menuNames) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  qor::checkArg(menuNames, Kind::List, "menu_names");
  py::object cup = orderHandler.attr("getOrderItemById")(orderId);
  if (cup.is_none()) {
    host().logPrint(cat("publishPIMDeliveryRequest: Order with ID ", orderId, " not found."));
    return;
  }
  py::list info = make_order_info(menuNames);
  py::object phone = cup.attr("orderPhoneInfo");
  py::str ending = lastFour(phone);
  Settings& s = settings();
  py::object point = s.defaultPoint;
  // The first pair whose phone ending equals the phone's last four characters gives the point;
  // with no match, defaultPoint is used. For example, "5678" with [("5678", "p3")] gives "p3".
  for (py::handle pair : py::list(s.deliveryPoints)) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
    if (equal(t[0], ending)) {
      point = t[1];
      break;
    }
  }
  py::dict msg = message({{"code", py::str("PIM_DELIVERY_REQ")},
                          {"data", message({{"storeId", storeId_},
                                            {"pointName", point},
                                            {"orderNumber", cup.attr("orderNumber")},
                                            {"phone", phone},
                                            {"orderInfo", info}})}});
  // The pause window, the emptied queue and the BUSY state are all set before the request is
  // written, so no older status reply can follow it.
  pauseUntil_ = wallClock() + kDeliveryPause;
  servingQueue_.clear();
  servingState_ = py::str(SERVING_STATE_BUSY);
  publishLogged(oxaKey("TOPIC_SERV_QOR"), msg);
}

py::object TillRelay::getOXAServingState() const {
  py::object state = servingState_;
  qor::checkValue(state, Kind::Str);
  return state;
}

}  // namespace qor::till
