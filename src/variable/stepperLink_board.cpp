// StepperLink: construction, end of life, board connection, servo, stop, close.
#include <chrono>
#include <cmath>
#include <vector>

#include "stepperLink_link.hpp"

namespace qor::stepper {

using qor::Kind;

std::atomic<double> StepperLink::servoWaitTimeout_{StepperLink::kDefaultServoWaitTimeout};

void StepperLink::setServoWaitTimeout(py::handle seconds) {
  if (!qor::isKind(seconds, Kind::Int) && !qor::isKind(seconds, Kind::Float))
    qor::checkArg(seconds, Kind::Float, "servoWaitTimeout");
  double value = PyFloat_AsDouble(seconds.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!std::isfinite(value) || value < 0)
    throw py::value_error("servoWaitTimeout must be a finite number of seconds, 0 or more");
  servoWaitTimeout_.store(value);
}

StepperLink::StepperLink(py::object eventCallback, py::object nBdID, py::object name)
    : BoardID(std::move(nBdID)),
      name(std::move(name)),
      ip_addr(py::none()),
      EZI_AXISSTATUS(py::none()),
      eventCallback_(std::move(eventCallback)) {}

// Stop, servo off, close, then the end-of-life line.  A step that raises
// ends the sequence (its failure is dropped) except that the board
// connection is always closed; the line is written only when no step raised.
StepperLink::~StepperLink() {
  py::error_scope keep;  // an error being raised around the release stays as it was
  if (qor::finalizing()) {
    // the host's log and sleeping are gone by now: only close the board
    try {
      call("FAS_Close", BoardID);
    } catch (py::error_already_set&) {  // dropped: nobody is left to tell
    }
    return;
  }
  bool raised = false;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (py::error_already_set&) {  // dropped, as the releaser cannot take it
      raised = true;
    } catch (std::exception&) {
      raised = true;
    }
  };
  step([&] { moveStop(); });
  if (!raised) step([&] { setServoOff(); });
  step([&] { close(); });
  if (!raised) qor::logEndOfLife(host(), "StepperLink instance is deleted.");
}

bool StepperLink::connect(py::object addr, py::object Id, py::object boardType) {
  qor::checkArg(addr, Kind::Str, "addr");
  qor::checkArg(Id, Kind::Int, "Id");
  qor::checkArg(boardType, Kind::Str, "boardType");
  ip_addr = addr;
  BoardID = Id;
  if (PyUnicode_CompareWithASCIIString(boardType.ptr(), "MOTION2") == 0)
    EZI_AXISSTATUS = lib("EZISERVO2_AXISSTATUS");

  // every piece is converted (as int() does); the first four are used
  py::list pieces = addr.attr("split")(".");
  std::vector<py::object> numbers;
  for (py::handle piece : pieces) {
    PyObject* n = PyLong_FromUnicodeObject(piece.ptr(), 10);
    if (!n) throw py::error_already_set();
    numbers.push_back(py::reinterpret_steal<py::object>(n));
  }

  Held held(lock_);
  if (numbers.size() < 4) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  py::object answer = call("FAS_Connect", numbers[0], numbers[1], numbers[2], numbers[3], BoardID);
  if (equalsInt(answer, 0)) {
    host().logPrint("FASTECH Connection Fail!");
    return false;
  }
  host().logPrint("FASTECH Connected successfully.");
  return true;
}

std::pair<py::object, py::object> StepperLink::readStatus() {
  return unpack2(call("FAS_GetAxisStatus", BoardID));
}

bool StepperLink::servoIsOn(py::handle bits) {
  return masked(bits, EZI_AXISSTATUS.attr("FFLAG_SERVOON"));
}

// The servo switch and its wait, all under one hold of the lock: a status
// read every millisecond until the board reports the wanted state, a
// failed read, or the class-level bound.
bool StepperLink::switchServo(bool on) {
  Held held(lock_);
  py::object code, bits;
  auto read = [&] {
    std::tie(code, bits) = readStatus();
    if (isOk(code)) return true;
    host().logPrint("Function(FAS_GetAxisStatus) was failed.");
    return false;
  };
  if (!read()) return false;
  if (servoIsOn(bits) == on) {
    host().logLog(on ? "Servo is already ON" : "Servo is already OFF");
    return true;
  }
  if (!isOk(call("FAS_ServoEnable", BoardID, on ? 1 : 0))) {
    host().logPrint("Function(FAS_ServoEnable) was failed.");
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::duration<double>(servoWaitTimeout());
  const auto start = Clock::now();
  for (;;) {
    qor::sleepSeconds(0.001);
    if (!read()) return false;
    if (servoIsOn(bits) == on) {
      host().logPrint(on ? "Servo ON" : "Servo OFF");
      return true;
    }
    if (Clock::now() - start > bound) {
      host().logPrint(on ? "Servo ON wait timeout!" : "Servo OFF wait timeout!");
      return false;
    }
  }
}

bool StepperLink::moveStop() {
  return command("FAS_MoveStop", "Function(FAS_MoveStop) was failed.");
}

void StepperLink::close() {
  host().logPrint("StepperLink close");
  call("FAS_Close", BoardID);  // not under the lock
}

int StepperLink::gcTraverse(visitproc visit, void* arg) {
  Py_VISIT(eventCallback_.ptr());
  Py_VISIT(name.ptr());
  Py_VISIT(BoardID.ptr());
  Py_VISIT(ip_addr.ptr());
  Py_VISIT(EZI_AXISSTATUS.ptr());
  return 0;
}

// Only what may lead back to the link is dropped: the end of life still
// needs the board id and the flag set.  The flag set is a field the host may
// have replaced: the library's own one takes its place, which leads nowhere.
void StepperLink::gcClear() {
  eventCallback_ = py::none();
  name = py::none();
  ip_addr = py::none();
  py::object flags = py::none();
  try {
    if (!EZI_AXISSTATUS.is_none()) flags = lib("EZISERVO2_AXISSTATUS");
  } catch (py::error_already_set&) {  // no library flag set: none is left
  }
  EZI_AXISSTATUS = std::move(flags);
}

}  // namespace qor::stepper
