// Robot register handshakes over a Modbus TCP link, and their abort.
#include <string>

#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

using qor::Kind;

py::object funcCode(const char* name) {
  return host().member("const.modbusFuncCode", "ModbusFuncCode", name);
}

bool aborted(py::handle self) {
  py::object flag = self.attr("abort_flag");
  int t = PyObject_IsTrue(flag.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

bool equalTo(py::handle a, py::handle b) {
  int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// Writes [value] into register addr until the link confirms; false when
// abort_flag cut the phase short.
bool writePhase(py::handle self, py::handle link, py::handle addr, py::handle value) {
  py::object code = funcCode("WRITE_MULTI_REGISTERS");
  while (!aborted(self)) {
    qor::sleepSeconds(0.1);
    py::list values;
    values.append(value);
    if (qor::equalsTrue(link.attr("write")(code, addr, values))) return true;
  }
  return false;
}

// Reads register addr until it holds `expected`; false when cut short.
bool readPhase(py::handle self, py::handle link, const char* readCode, py::handle addr,
               py::handle expected) {
  py::object code = funcCode(readCode);
  while (!aborted(self)) {
    qor::sleepSeconds(0.1);
    py::object values = link.attr("read")(code, addr, 1);
    if (!values.is_none() && equalTo(values[py::int_(0)], expected)) return true;
  }
  return false;
}

std::string startLine(const char* head, py::handle addr, py::handle cmd) {
  return std::string(head) + " // addr : " + std::string(py::str(addr)) +
         ", cmd : " + std::string(py::str(cmd));
}

// One member of the handshake family.
struct Flavor {
  const char* startHead;  // start line: head, " // addr : ", address, ", cmd : ", command
  bool logLog;            // start line through HulLog.Log (else HulLog.print)
  const char* readCode;   // ModbusFuncCode member of the feedback reads
};

const Flavor kFR{"sendFRModbusCmd", true, "READ_INPUT_REGISTERS"};
const Flavor kFROnly{"sendFRModbusCmd", false, "READ_INPUT_REGISTERS"};
const Flavor kIndy{"sendIndyModbusCmd", false, "READ_HOLDING_REGISTERS"};

// Checks the integer arguments in order (finFeedback only when given),
// clears abort_flag, logs the start line, then runs phases 1-3 (command,
// command taken, clear) and, with finFeedback, phase 4 (finished).  Every
// phase ends on abort_flag.
void handshake(py::handle self, const Flavor& f, py::handle link, py::handle cmdAddr,
               py::handle cmdValue, py::handle feedbackAddr, py::handle startFeedback,
               py::handle finFeedback) {
  qor::checkArg(cmdAddr, Kind::Int, "cmdMemoryAddr");
  qor::checkArg(cmdValue, Kind::Int, "cmdValue");
  qor::checkArg(feedbackAddr, Kind::Int, "feedbackMemoryAddr");
  qor::checkArg(startFeedback, Kind::Int, "startFeedback");
  if (finFeedback) qor::checkArg(finFeedback, Kind::Int, "finFeedback");
  self.attr("abort_flag") = py::bool_(false);
  std::string line = startLine(f.startHead, cmdAddr, cmdValue);
  if (f.logLog)
    host().logLog(line);
  else
    host().logPrint(line);
  if (!writePhase(self, link, cmdAddr, cmdValue)) return;
  if (!readPhase(self, link, f.readCode, feedbackAddr, startFeedback)) return;
  if (!writePhase(self, link, cmdAddr, py::int_(0))) return;
  if (finFeedback) readPhase(self, link, f.readCode, feedbackAddr, finFeedback);
}

}  // namespace

void sendFRModbusCmd(py::handle self, py::handle frComm, py::object cmdMemoryAddr,
                     py::object cmdValue, py::object feedbackMemoryAddr, py::object startFeedback,
                     py::object finFeedback) {
  handshake(self, kFR, frComm, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback,
            finFeedback);
}

void sendOnlyFRModbusCmd(py::handle self, py::handle frComm, py::object cmdMemoryAddr,
                         py::object cmdValue, py::object feedbackMemoryAddr,
                         py::object startFeedback) {
  handshake(self, kFROnly, frComm, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback,
            py::handle());
}

// The Indy handshakes have no way out but the controller's answer: like
// the FR handshakes they clear abort_flag when they start and end on it.
void initIndyModbusCmd(py::handle self, py::handle indyComm) {
  self.attr("abort_flag") = py::bool_(false);
  writePhase(self, indyComm, py::int_(0), py::int_(0));
}

void sendIndyModbusCmd(py::handle self, py::handle indyComm, py::object cmdMemoryAddr,
                       py::object cmdValue, py::object feedbackMemoryAddr, py::object startFeedback,
                       py::object finFeedback) {
  handshake(self, kIndy, indyComm, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback,
            finFeedback);
}

void sendURCmd(py::handle urComm, py::object cmd) {
  qor::checkArg(cmd, Kind::Int, "cmd");
  host().logPrint("sendURModbusCmd //  cmd : " + std::string(py::str(cmd)));
  py::object write = funcCode("WRITE_MULTI_REGISTERS");
  py::object read = funcCode("READ_HOLDING_REGISTERS");
  py::int_ reg(128), zero(0);
  while (host().running()) {
    qor::sleepSeconds(0.1);
    py::list values;
    values.append(cmd);
    if (!qor::equalsFalse(urComm.attr("write")(write, reg, values))) break;
    host().logPrint(std::string("UR modbus 변수 write 실패"));
  }
  while (host().running()) {
    qor::sleepSeconds(0.1);
    py::object values = urComm.attr("read")(read, reg, 1);
    if (values.is_none()) {
      host().logPrint(std::string("UR modbus 변수 read 실패"));
    } else if (equalTo(values[py::int_(0)], zero)) {
      return;
    }
    qor::sleepSeconds(0.1);
  }
}

void abort(py::handle self) {
  self.attr("abort_flag") = py::bool_(true);
  host().logPrint(std::string("외부에서 중단 요청, 작업 강제 종료 abort_flag"));
}

}  // namespace qor::devcaller
