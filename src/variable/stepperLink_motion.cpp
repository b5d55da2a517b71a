// StepperLink: moves, stops, origin search, alarm reset and the motion wait.
#include <chrono>

#include "stepperLink_link.hpp"

namespace qor::stepper {

using qor::Kind;

bool StepperLink::moveIncPos(py::object pulse, py::object velocity) {
  qor::checkArg(pulse, Kind::Int, "pulse");
  qor::checkArg(velocity, Kind::Int, "velocity");
  Held held(lock_);
  if (!command("FAS_MoveSingleAxisIncPos", "Function(FAS_MoveSingleAxisIncPos) was failed.", pulse,
               velocity))
    return false;
  host().logPrint("Move Inc Pos : " + text(pulse) + " / " + text(velocity));
  return true;
}

bool StepperLink::moveAbsPos(py::object TargetPos, py::object TargetVeloc) {
  qor::checkArg(TargetPos, Kind::Int, "TargetPos");
  qor::checkArg(TargetVeloc, Kind::Int, "TargetVeloc");
  return command("FAS_MoveSingleAxisAbsPos", "Function(FAS_MoveSingleAxisAbsPos) was failed.",
                 TargetPos, TargetVeloc);
}

bool StepperLink::moveVelocity(py::object Dir, py::object TargetVeloc) {
  qor::checkArg(Dir, Kind::Int, "Dir");
  qor::checkArg(TargetVeloc, Kind::Int, "TargetVeloc");
  Held held(lock_);
  // the library takes the velocity before the direction
  if (!command("FAS_MoveVelocity", "Function(FAS_MoveVelocity) was failed.", TargetVeloc, Dir))
    return false;
  host().logPrint("Move Velocity : " + text(TargetVeloc) + " / " + text(Dir));
  return true;
}

bool StepperLink::emgStop() {
  return command("FAS_EmergencyStop", "Function(FAS_EmergencyStop) was failed.");
}

bool StepperLink::moveOrigin() {
  return command("FAS_MoveOriginSingleAxis", "Function(FAS_MoveOriginSingleAxis) was failed.");
}

py::object StepperLink::servoAlarmReset() {
  Held held(lock_);
  py::object code = call("FAS_ServoAlarmReset", BoardID);
  qor::checkValue(code, Kind::Int);  // an integer (or none), handed on unchanged
  return code;
}

// Polls the axis status every 10 ms (each read locks for itself) until the
// axis is at rest in position, or the time-out has passed after a pass.
bool StepperLink::waitForMotionDone(py::object timeout_ms) {
  qor::checkArg(timeout_ms, Kind::Int, "timeout_ms");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    qor::sleepSeconds(0.01);
    py::tuple status = getAxisStatus();
    py::object code = status[0], bits = status[1];
    if (isOk(code) && !masked(bits, EZI_AXISSTATUS.attr("FFLAG_MOTIONING")) &&
        masked(bits, EZI_AXISSTATUS.attr("FFLAG_INPOSITION"))) {
      host().logPrint("Motion Done!");
      return true;
    }
    double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    int over = PyObject_RichCompareBool(py::float_(elapsedMs).ptr(), timeout_ms.ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) {
      host().logPrint("Motion wait timeout!");
      return false;
    }
  }
}

}  // namespace qor::stepper
