// StepperLink: inputs, outputs, axis status, positions and the origin
// direction parameters.
#include "stepperLink_link.hpp"

namespace qor::stepper {

using qor::Kind;

namespace {

// The index as a long, or `fallback` when it does not fit (an invalid index).
long indexValue(py::handle index, long fallback) {
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow ? fallback : v;
}

}  // namespace

bool StepperLink::setIOOutput(py::object Index, py::object OnOff) {
  qor::checkArg(Index, Kind::Int, "Index");
  qor::checkArg(OnOff, Kind::Int, "OnOff");
  long index = indexValue(Index, 0);
  if (index < 1 || index > 8) {
    host().logPrint("setIOOutput - Invalid Index");
    return false;
  }
  std::string maskName = "SERVO2_OUT_BITMASK_USEROUT" + std::to_string(index - 1);
  py::object mask = lib(maskName.c_str());
  Held held(lock_);
  py::int_ none(0);
  py::object code = equalsInt(OnOff, 1) ? call("FAS_SetIOOutput", BoardID, mask, none)
                                        : call("FAS_SetIOOutput", BoardID, none, mask);
  if (isOk(code)) return true;
  host().logPrint("Function(FAS_SetIOOutput) was failed. BoardID: " + boardText() +
                  ", Index: " + text(Index) + ", OnOff: " + text(OnOff));
  return false;
}

py::object StepperLink::getIoInput(py::object Index) {
  qor::checkArg(Index, Kind::Int, "Index");
  long index = indexValue(Index, 0);
  std::string maskName;
  if (index == 1)
    maskName = "SERVO2_IN_BITMASK_LIMITP";
  else if (index == 2)
    maskName = "SERVO2_IN_BITMASK_LIMITN";
  else if (index == 3)
    maskName = "SERVO2_IN_BITMASK_ORIGIN";
  else if (index >= 10 && index <= 18)
    maskName = "SERVO2_IN_BITMASK_USERIN" + std::to_string(index - 10);
  else {
    host().logPrint("getIoInput - Invalid Index");
    return py::none();
  }
  py::object mask = lib(maskName.c_str());
  Held held(lock_);
  auto [code, bits] = unpack2(call("FAS_GetIOInput", BoardID));
  if (!isOk(code)) {
    host().logPrint("Function(FAS_GetIOInput) was failed. BoardID: " + boardText());
    return py::none();
  }
  return py::int_(masked(bits, mask) ? 1 : 0);
}

py::tuple StepperLink::getAxisStatus() {
  Held held(lock_);
  py::tuple pair;
  auto failure = caught([&] {
    auto [code, bits] = readStatus();
    if (!isOk(code))
      host().logPrint("Function(FAS_GetAxisStatus) was failed. BoardID: " + boardText());
    pair = py::make_tuple(code, bits);
  });
  if (!failure) return pair;
  host().logPrint("getAxisStatus exception: " + *failure);
  return py::make_tuple(py::none(), py::none());
}

namespace {

// A (code, value) reader under the link's lock that turns any failure into
// a log line and none.  The board id is the link's field, read once the lock
// is held (a reader that waited for the lock uses the id set meanwhile).
template <class Lock>
py::object readValue(Lock& lock, const py::object& boardId, const char* fn,
                     const char* failText, const char* exceptionText) {
  Held held(lock);
  py::object value = py::none();
  auto failure = caught([&] {
    auto [code, v] = unpack2(call(fn, boardId));
    if (isOk(code))
      value = v;
    else
      host().logPrint(failText + text(boardId));
  });
  if (failure) host().logPrint(exceptionText + *failure);
  return value;
}

}  // namespace

py::object StepperLink::getActualPos() {
  return readValue(lock_, BoardID, "FAS_GetActualPos",
                   "Function(FAS_GetActualPos) was failed. BoardID: ", "getActualPos exception: ");
}

py::object StepperLink::getActualVelocity() {
  return readValue(lock_, BoardID, "FAS_GetActualVel",
                   "Function(FAS_GetActualVelocity) was failed. BoardID: ",
                   "getActualVelocity exception: ");
}

// Stop (optional), clear, then (optional) read both counters back and set
// them to 0 once more when either is not 0; all under one hold of the lock.
bool StepperLink::clearPosition(py::object ensure_stopped, py::object verify) {
  Held held(lock_);
  bool result = false;
  auto failure = caught([&] {
    if (truth(ensure_stopped)) moveStop();
    if (!isOk(call("FAS_ClearPosition", BoardID))) {
      host().logPrint("Function(FAS_ClearPosition) was failed.");
      return;
    }
    result = true;
    if (!truth(verify)) return;
    auto [r1, cmd] = unpack2(call("FAS_GetCommandPos", BoardID));
    auto [r2, act] = unpack2(call("FAS_GetActualPos", BoardID));
    if (isOk(r1) && isOk(r2) && (!equalsInt(cmd, 0) || !equalsInt(act, 0))) {
      py::int_ zero(0);
      call("FAS_SetCommandPos", BoardID, zero);
      call("FAS_SetActualPos", BoardID, zero);
    }
  });
  if (!failure) return result;
  host().logPrint("clearPosition exception: " + *failure + ". boardID: " + boardText());
  return false;
}

// Flips the origin-search direction (parameter 18) and writes the offset
// (parameter 19) that goes with the new direction.
bool StepperLink::toggleOriginDirection() {
  constexpr int kDirParam = 18, kOffsetParam = 19;
  Held held(lock_);
  bool result = false;
  auto failure = caught([&] {
    auto [status, current] = unpack2(call("FAS_GetParameter", BoardID, kDirParam));
    if (!isOk(status)) {
      host().logPrint("toggleOrigin... - FAS_GetParameter(18) failed. BoardID: " + boardText());
      return;
    }
    bool wasZero = equalsInt(current, 0);
    int newDir = wasZero ? 1 : 0;
    int newOffset = wasZero ? -1200 : 1200;
    if (!isOk(call("FAS_SetParameter", BoardID, kDirParam, newDir))) {
      host().logPrint("toggleOrigin... - FAS_SetParameter(18) failed.");
      return;
    }
    if (!isOk(call("FAS_SetParameter", BoardID, kOffsetParam, newOffset))) {
      host().logPrint("toggleOrigin... - FAS_SetParameter(19) failed.");
      return;
    }
    host().logLog("Origin Set Changed - BoardID: " + boardText() + " direction: " +
                  std::to_string(newDir) + " / offset: " + std::to_string(newOffset));
    result = true;
  });
  if (!failure) return result;
  host().logPrint("toggleOriginDirectionWithOffset exception: " + *failure);
  return false;
}

}  // namespace qor::stepper
