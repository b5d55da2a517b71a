// Gripper commands: fixed Modbus-RTU request frames sent as hex text over a
// TCP/IP link (write type 1); replies are never read.
#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

struct Command {
  const char* frame;     // complete request frame, check value included
  bool dh;               // DH: retried while the program runs, then settles
  double settle;         // seconds after a write that was not refused (DH)
  const char* failText;  // one log line per refused write (DH)
};

const Command& command(Gripper which) {
  static const Command kCommands[] = {
      {"01060100000149f6", true, 3.0, "그리퍼 초기화 명령 전송 실패"},
      {"0106010300007836", true, 1.5, "그리퍼 hold 명령 전송 실패"},
      {"0106010303E87888", true, 1.5, "그리퍼 Release 명령 전송 실패"},
      {"090603E80001C932", false, 0, nullptr},
      {"091003E800030600090000FFFFAE81", false, 0, nullptr},
      {"091003E80003060009FF00FFFF9E95", false, 0, nullptr},
  };
  return kCommands[static_cast<int>(which)];
}

}  // namespace

void gripperCommand(Gripper which, py::handle gripperComm) {
  const Command& c = command(which);
  py::str frame(c.frame);
  py::int_ hexBytes(1);
  if (!c.dh) {
    gripperComm.attr("write")(frame, hexBytes);
    return;
  }
  while (host().running()) {
    py::object sent = gripperComm.attr("write")(frame, hexBytes);
    if (!qor::equalsFalse(sent)) {
      qor::sleepSeconds(c.settle);
      return;
    }
    qor::sleepSeconds(0.1);
    host().logPrint(std::string(c.failText));
  }
}

}  // namespace qor::devcaller
