// TillRelay: the status heartbeat to the order server.
#include "TillRelay_relay.hpp"

namespace qor::till {

namespace {
constexpr double kReportPeriod = 10.0;
constexpr double kPassPause = 0.1;
}  // namespace

void TillRelay::heartbeatThread() {
  auto report = [this](const char* status) {
    py::dict data;
    data[oxaKey("KEY_STATUS_ID")] = oxaKey(status);
    py::dict msg;
    msg[oxaKey("KEY_CODE")] = oxaKey("VALUE_CODE_STATUS_RES");
    msg[oxaKey("KEY_STORE_ID")] = storeId_;
    msg[oxaKey("KEY_DATA")] = data;
    publish(oxaKey("TOPIC_OXA_QOR"), msg);
  };
  py::dict start;
  start[oxaKey("KEY_CODE")] = oxaKey("VALUE_CAFE_START");
  start[oxaKey("KEY_STORE_ID")] = storeId_;
  start[oxaKey("KEY_PRINTER_ID")] = printerId_;
  publish(oxaKey("TOPIC_OXA_QOR"), start);
  double last = 0;
  while (active()) {
    double now = wallClock();
    if (now - last >= kReportPeriod) {
      last = now;
      report("VALUE_STATUS_ID_READY");
    }
    qor::sleepSeconds(kPassPause);
  }
  report("VALUE_STATUS_ID_ERROR");
  host().logPrint(std::string("============ _oxaQorMsgThreadHandler terminated..."));
}

}  // namespace qor::till
