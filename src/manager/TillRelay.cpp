// TillRelay: Python binding of the order relay.
#include "TillRelay_relay.hpp"

namespace py = pybind11;
using qor::till::TillRelay;

namespace {

// A thread body: self is the relay's Python object, held by the thread.
template <void (TillRelay::*Body)()>
void threadBody(TillRelay& r) {
  (r.*Body)();
}

}  // namespace

// The support layer is set up first, then the host link, then the preloaded modules. The class is
// built only after that.
PYBIND11_MODULE(TillRelay, m) {
  qor::initSupport();
  qor::till::host().init(m);
  // the records, the broker link and the constants come with this module
  qor::till::host().preload({"data.tabBook", "variable.brokerLink", "hulutils.commonKit",
                             "const.oxaJsonKeyword", "const.oxaMenuId"});
  qor::till::settings();

  // gcSupport lets Python's collector reach the objects the relay holds. The state constants are
  // copied from the C++ static members, so Python callers and the C++ code compare the same
  // numbers.
  py::class_<TillRelay> cls(m, "TillRelay", qor::gcSupport<TillRelay>());
  // The order states in this group are the values stored in OrderItem.orderState. The watchdog
  // removes cups in ORDER_STATE_PICKUP_ENABLE.
  cls.attr("ORDER_STATE_NONE") = TillRelay::ORDER_STATE_NONE;
  cls.attr("ORDER_STATE_MAKE_READY") = TillRelay::ORDER_STATE_MAKE_READY;
  cls.attr("ORDER_STATE_CUP_READY") = TillRelay::ORDER_STATE_CUP_READY;
  cls.attr("ORDER_STATE_BREW_START") = TillRelay::ORDER_STATE_BREW_START;
  cls.attr("ORDER_STATE_BREW_COMPLETE") = TillRelay::ORDER_STATE_BREW_COMPLETE;
  cls.attr("ORDER_STATE_DELIVERY_READY") = TillRelay::ORDER_STATE_DELIVERY_READY;
  cls.attr("ORDER_STATE_PICKUP_ENABLE") = TillRelay::ORDER_STATE_PICKUP_ENABLE;
  // These are the serving robot states, exposed as class attributes.
  cls.attr("SERVING_STATE_IDLE") = TillRelay::SERVING_STATE_IDLE;
  cls.attr("SERVING_STATE_BUSY") = TillRelay::SERVING_STATE_BUSY;

  // One missing marker is the default for every keyword, so configure can tell an omitted keyword
  // from one given as None. kw_only means each setting must be passed by name.
  py::object keep = qor::missing();
  cls.def_static("configure", &qor::till::configure, py::kw_only(), py::arg("brokerAddr") = keep,
                 py::arg("brokerPort") = keep, py::arg("brokerUserId") = keep,
                 py::arg("brokerUserPW") = keep, py::arg("deliveryPoints") = keep,
                 py::arg("defaultPoint") = keep,
                 "Set the broker settings and the delivery point table of every relay of the "
                 "process; only the keywords given change.");

  // minOrderCnt defaults to 1. After each watchdog check, one more order is requested while the
  // handler holds fewer cups than this.
  cls.def(py::init<py::object>(), py::arg("minOrderCnt") = 1)
      .def_readwrite("orderHandler", &TillRelay::orderHandler)
      .def_readwrite("controller", &TillRelay::controller)
      .def("setUseServingRobot", &TillRelay::setUseServingRobot, py::arg("use_servingRovot"))
      .def("setUseInventoryCheck", &TillRelay::setUseInventoryCheck, py::arg("use_check"))
      .def(
          "startOXACommunication",
          [](py::object self, py::object storeId, py::object printerId) {
            // The Python self is passed along with the C++ reference so the relay can hand its own
            // object on to its threads. The cast raises a type error if self is not a TillRelay.
            self.cast<TillRelay&>().startOXACommunication(self, std::move(storeId),
                                                          std::move(printerId));
          },
          py::arg("storeId"), py::arg("printerId"))
      .def("stopOXACommunication", &TillRelay::stopOXACommunication)
      // print jobs
      .def("publishOXAPrintData", &TillRelay::publishOXAPrintData, py::arg("orderId"),
           py::arg("orderMenuId"))
      .def("publishOXAPrintStart", &TillRelay::publishOXAPrintStart, py::arg("orderid"))
      .def("getOXAPrintState", &TillRelay::getOXAPrintState)
      // completion and requests
      .def("publishOXAOrderComplete", &TillRelay::publishOXAOrderComplete, py::arg("orderId"))
      .def("publishOXAOrderRequest", &TillRelay::publishOXAOrderRequest, py::arg("Quantity"))
      .def("_addCompletedOrder", &TillRelay::addCompletedOrder, py::arg("orderId"))
      .def("checkCompletedOrder", &TillRelay::checkCompletedOrder, py::arg("orderId"))
      // serving robot
      .def("publishPIMStatusRequest", &TillRelay::publishPIMStatusRequest)
      .def("make_order_info", &TillRelay::make_order_info, py::arg("menu_ids"))
      .def("publishPIMDeliveryRequest", &TillRelay::publishPIMDeliveryRequest, py::arg("orderId"),
           py::arg("menu_names"))
      .def("getOXAServingState", &TillRelay::getOXAServingState)
      // thread bodies
      .def("_oxaCommunicationThreadHandler", &threadBody<&TillRelay::routerThread>)
      .def("_mbrushPrinterMsgThreadHandler", &threadBody<&TillRelay::printerThread>)
      .def("_oxaServerMsgThreadHandler", &threadBody<&TillRelay::serverThread>)
      .def("_orderWatchdogThreadHandler", &threadBody<&TillRelay::watchdogThread>)
      .def("_oxaServingMsgThreadHandler", &threadBody<&TillRelay::servingThread>)
      .def("_oxaServingReqMsgThreadHandler", &threadBody<&TillRelay::servingPollThread>)
      .def("_oxaQorMsgThreadHandler", &threadBody<&TillRelay::heartbeatThread>)
      // the relay's own fields, read only
      .def_property_readonly("_oxaComm", &TillRelay::link)
      .def_property_readonly("_storeId", &TillRelay::storeId)
      .def_property_readonly("_printerId", &TillRelay::printerId)
      .def_property_readonly("_isOXACommThreadRunning", &TillRelay::isRunning)
      .def_property_readonly("_minOrderCount", &TillRelay::minOrderCount)
      .def_property_readonly("_completedOrderList", &TillRelay::completedOrders)
      .def_property_readonly("_oxaServingRobotState", &TillRelay::servingState)
      .def_property_readonly("_use_servingRovot", &TillRelay::useServingRobot)
      .def_property_readonly("_pausePIMStatusRequestUntil", &TillRelay::pauseUntil)
      .def_property_readonly("_use_inventory_check", &TillRelay::useInventoryCheck)
      .def_property_readonly("_orderListLock", &TillRelay::orderListLock);
}
