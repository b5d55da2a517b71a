// TillRelay: order intake, the consumer of the order server's messages.
#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

namespace {

constexpr double kPassPause = 0.05;

struct Order {
  py::object id, details, number, phone, printType;
};

Order readOrder(py::handle o) {
  return {o[oxaKey("KEY_ORDER_ID")], o[oxaKey("KEY_ORDER_DETAILS")], o[oxaKey("KEY_ORDER_NUMBER")],
          o[oxaKey("KEY_PHONE")], o[oxaKey("KEY_PRINT_TYPE")]};
}

// Every field of a new order's cups tested as the handler tests them, in its
// order, for every cup before the first is added: an order is taken whole or
// not at all.
void checkCups(const Order& o) {
  qor::checkValue(o.details, Kind::List, true);
  for (py::handle menuId : o.details) {
    qor::checkArg(o.id, Kind::Int, "orderId");
    qor::checkArg(o.number, Kind::Int, "orderNumber");
    qor::checkArg(menuId, Kind::Int, "menuId");
    qor::checkArg(o.phone, Kind::Str, "orderPhoneInfo");
    qor::checkArg(o.printType, Kind::Str, "mbrushPrintType");
  }
}

bool lessThan(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

void TillRelay::serverThread() {
  while (active()) {
    if (serverQueue_.empty()) {
      qor::sleepSeconds(kPassPause);
      continue;
    }
    py::object msg = serverQueue_.take();
    py::object codeKey = oxaKey("KEY_CODE");
    if (!has(msg, codeKey)) continue;  // dropped, no pause
    if (equal(msg[codeKey], oxaKey("VALUE_CODE_ORDER_LIST_RES"))) handleOrderList(msg);
    qor::sleepSeconds(kPassPause);
  }
}

// The stock test of one order: true when every distinct menu id of the
// details is in stock for its count (or no check is asked for).
bool TillRelay::acceptInventory(py::handle orderId, py::handle details) {
  py::object provider = controller;
  if (!useInventory_ || provider.is_none()) return true;
  // distinct ids in order of first occurrence, with their counts
  for (auto& [menu, needed] : countDistinct(details)) {
    py::object stock = provider.attr("get_total_inventory_for_menu")(menu);
    py::int_ n(needed);
    if (lessThan(stock, n)) {
      host().logPrint(cat("🚫 [재고 부족] 주문 ", orderId, ": 메뉴 ", menu, " 부족 (필요:", n,
                          ", 현재:", stock, ")"));
      return false;
    }
  }
  return true;
}

void TillRelay::handleOrderList(py::handle msg) {
  catchErrors(
      [&] {
        py::object list = msg[oxaKey("KEY_DATA")][oxaKey("KEY_ORDER_LIST")];
        for (py::handle item : list) {
          Order o = readOrder(item);
          if (checkCompletedOrder(o.id)) {
            publishOXAOrderComplete(o.id);
            return;  // the rest of the list is left
          }
          if (!PyList_Check(o.details.ptr())) qor::checkValue(o.details, Kind::List, true);
          if (!acceptInventory(o.id, o.details)) continue;
          {
            // an order is never taken with part of its cups
            qor::PyLockHold held(orderListLock_);
            if (orderHandler.attr("getOrderItemById")(o.id).is_none()) {
              checkCups(o);
              py::object add = orderHandler.attr("addOrderItem");
              for (py::handle menuId : o.details)
                add(py::arg("orderId") = o.id, py::arg("orderNumber") = o.number,
                    py::arg("menuId") = menuId, py::arg("orderPhoneInfo") = o.phone,
                    py::arg("mbrushPrintType") = o.printType);
            }
          }
          orderHandler.attr("listOrderItems")();
          host().logPrint(cat("Order received: ID=", o.id, ", Details=", o.details, ", Number=",
                              o.number, ", Phone=", o.phone, ", PrintType=", o.printType));
          py::dict ack = message({{oxaKey("KEY_CODE"), oxaKey("VALUE_CODE_ORDER_RES")},
                                  {oxaKey("KEY_STORE_ID"), storeId_},
                                  {oxaKey("KEY_DATA"), message({{oxaKey("KEY_ORDER_ID"), o.id}})}});
          publish(oxaKey("TOPIC_OXA_QOR"), ack);
          host().logLog(cat("ORDER_RES : ", printed(ack)));
        }
      },
      [&](py::error_already_set& e) {
        host().logPrint(cat("Error processing ORDER_LIST_RES: ", py::str(e.value())));
        host().logPrint(cat("Received data: ", printed(msg)));
      });
}

}  // namespace qor::till
