// Order relay bridge: the relay this object starts and keeps, and the order
// and print operations that programs reach through it.
#include <string>

#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

using qor::Kind;

// The relay of the latest runOXACommunication; AttributeError naming the
// private field before the first one.
py::object relay(py::handle self) { return self.attr(kTillRelay); }

}  // namespace

void runOXACommunication(py::handle self, py::object storeId, py::object printerId) {
  qor::checkArg(storeId, Kind::Int, "storeId");
  qor::checkArg(printerId, Kind::Int, "printerId");
  py::object fresh = host().cls("manager.TillRelay", "TillRelay")();
  // The relay being replaced is stopped before the new one starts: its
  // threads would otherwise run on for the rest of the program, taking
  // orders that nothing can reach any more.
  py::object earlier = py::getattr(self, kTillRelay, py::none());
  if (!earlier.is_none()) earlier.attr("stopOXACommunication")();
  self.attr(kTillRelay) = fresh;
  fresh.attr("startOXACommunication")(storeId, printerId);
}

// Takes the waiting order with the smallest id.  Finding it, gathering its
// menus and moving its cups are one step with respect to order intake: both
// hold the relay's order list lock throughout, so an order whose cups are
// still being added is never taken.
py::object getOXAOrder(py::handle self) {
  py::object r = relay(self);
  py::object handler = r.attr("orderHandler");
  py::object waiting = r.attr("ORDER_STATE_NONE");
  py::object making = r.attr("ORDER_STATE_MAKE_READY");
  py::object orderId, orderNumber, menus;
  {
    qor::PyLockHold held(r.attr("_orderListLock"));
    py::object cup = handler.attr("getOrderItemByState")(waiting);
    if (cup.is_none()) {
      py::list none;
      none.append(py::int_(-1));
      return py::make_tuple(py::int_(-1), py::int_(-1), none);
    }
    orderId = cup.attr("orderId");
    orderNumber = cup.attr("orderNumber");
    menus = handler.attr("getMenuIdsByOrderId")(orderId);
    handler.attr("updateOrderStateByOrderId")(orderId, making);
  }
  host().logPrint("getOXAOrder : " + std::string(py::str(orderId)) + ", " +
                  std::string(py::str(orderNumber)) + ", " + std::string(py::repr(menus)));
  return py::make_tuple(orderId, orderNumber, menus);
}

void setOXAOrderMakeDone(py::handle self, py::object orderId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  py::object r = relay(self);
  r.attr("orderHandler")
      .attr("updateOrderStateByOrderId")(orderId, r.attr("ORDER_STATE_PICKUP_ENABLE"));
}

void sendPrintData(py::handle self, py::object orderId, py::object orderMenuId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  qor::checkArg(orderMenuId, Kind::Int, "orderMenuId");
  relay(self).attr("publishOXAPrintData")(orderId, orderMenuId);
}

void sendPrintStart(py::handle self, py::object orderId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  relay(self).attr("publishOXAPrintStart")(orderId);
}

py::object getPrintState(py::handle self) { return relay(self).attr("getOXAPrintState")(); }

}  // namespace qor::devcaller
