// StepperLink: one motor driver board driven through the motion library.
#pragma once

#include <qor_support.hpp>

#include <atomic>
#include <string>

#include "stepperLink_library.hpp"

namespace qor::stepper {

namespace py = pybind11;

class StepperLink {
 public:
  StepperLink(py::object eventCallback, py::object nBdID, py::object name);
  ~StepperLink();
  StepperLink(const StepperLink&) = delete;
  StepperLink& operator=(const StepperLink&) = delete;

  // board connection, servo, stop, close (stepperLink_board.cpp)
  bool connect(py::object addr, py::object Id, py::object boardType);
  bool setServoOn() { return switchServo(true); }
  bool setServoOff() { return switchServo(false); }
  bool moveStop();
  void close();

  // motion (stepperLink_motion.cpp)
  bool moveIncPos(py::object pulse, py::object velocity);
  bool moveAbsPos(py::object TargetPos, py::object TargetVeloc);
  bool moveVelocity(py::object Dir, py::object TargetVeloc);
  bool emgStop();
  bool moveOrigin();
  py::object servoAlarmReset();
  bool waitForMotionDone(py::object timeout_ms);

  // inputs, outputs, status, positions, parameters (stepperLink_signals.cpp)
  bool setIOOutput(py::object Index, py::object OnOff);
  py::object getIoInput(py::object Index);
  py::tuple getAxisStatus();
  py::object getActualPos();
  py::object getActualVelocity();
  bool clearPosition(py::object ensure_stopped, py::object verify);
  bool toggleOriginDirection();

  // Class-level bound of the servo waits, in seconds.
  static double servoWaitTimeout() { return servoWaitTimeout_.load(); }
  static void setServoWaitTimeout(py::handle seconds);
  static constexpr double kDefaultServoWaitTimeout = 5.0;

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  // public fields
  py::object BoardID;
  py::object name;
  py::object ip_addr;
  py::object EZI_AXISSTATUS;

 private:
  bool switchServo(bool on);
  // one motion command: the library call under the lock, its failure line
  template <class... Args>
  bool command(const char* fn, const char* failLine, Args&&... args);
  // the axis status pair, read under the lock held by the caller
  std::pair<py::object, py::object> readStatus();
  bool servoIsOn(py::handle bits);
  std::string boardText() { return text(BoardID); }

  py::object eventCallback_;  // kept for the link contract; never called
  IoLock lock_;
  static std::atomic<double> servoWaitTimeout_;
};

template <class... Args>
bool StepperLink::command(const char* fn, const char* failLine, Args&&... args) {
  Held held(lock_);
  if (isOk(call(fn, BoardID, std::forward<Args>(args)...))) return true;
  host().logPrint(std::string(failLine));
  return false;
}

}  // namespace qor::stepper
