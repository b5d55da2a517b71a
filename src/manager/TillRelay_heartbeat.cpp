// TillRelay: the status heartbeat to the order server.
#include "TillRelay_relay.hpp"

namespace qor::till {

namespace {
// The READY status goes out at most once per this many seconds of wall-clock time.
constexpr double kReportPeriod = 10.0;
constexpr double kPassPause = 0.1;
}  // namespace

void TillRelay::heartbeatThread() {
  // Sends a status response carrying the store id, with the status id taken from the host constant
  // named by status, such as "VALUE_STATUS_ID_READY".
  auto report = [this](const char* status) {
    publish(oxaKey("TOPIC_OXA_QOR"),
            message({{oxaKey("KEY_CODE"), oxaKey("VALUE_CODE_STATUS_RES")},
                     {oxaKey("KEY_STORE_ID"), storeId_},
                     {oxaKey("KEY_DATA"), message({{oxaKey("KEY_STATUS_ID"), oxaKey(status)}})}}));
  };
  // The start announcement goes out once, before the first status report.
  publish(oxaKey("TOPIC_OXA_QOR"), message({{oxaKey("KEY_CODE"), oxaKey("VALUE_CAFE_START")},
                                            {oxaKey("KEY_STORE_ID"), storeId_},
                                            {oxaKey("KEY_PRINTER_ID"), printerId_}}));
  // Starting at 0 makes the first pass report at once, since the wall clock counts seconds from
  // the epoch.
  double last = 0;
  while (active()) {
    double now = wallClock();
    if (now - last >= kReportPeriod) {
      last = now;
      report("VALUE_STATUS_ID_READY");
    }
    qor::sleepSeconds(kPassPause);
  }
  // Once either running flag drops, one ERROR status is sent as the last report.
  report("VALUE_STATUS_ID_ERROR");
  host().logPrint(std::string("============ _oxaQorMsgThreadHandler terminated..."));
}

}  // namespace qor::till
