// DeviceCaller: the system function manager.  Every field lives in the
// instance dictionary under its Python name (private ones name-mangled), so
// a field that was never written does not exist and reading it raises the
// AttributeError that names it; single values written by one thread and read
// by another are replaced whole under the GIL.
#pragma once

#include <qor_support.hpp>

namespace qor::devcaller {

namespace py = pybind11;

HostRef& host();

// The C++ side holds nothing: all state is in the instance dictionary.
struct DeviceCaller {};

// Instance dictionary names of the private fields.
constexpr const char* kSysFuncList = "_DeviceCaller__sysfuncList";
constexpr const char* kTillRelay = "_DeviceCaller__tillRelay";

// Catalogue
void initVar(py::handle self);
void initSystemFuncList(py::handle self);
// Installs getSysFuncList on the class.
void addGetSysFuncList(py::handle cls);

// Collision peer and FR robot
void connectToFR(py::object addr);
py::object readFRData(py::handle self);
void runKELTCommunicator(py::handle self, py::object host, py::object port);
void keltThread(py::handle self, py::object host, py::object port);
py::object getKELTCollsion(py::handle self);

// Grippers
enum class Gripper { DhInit, DhHold, DhRelease, JodellInit, JodellHold, JodellRelease };
void gripperCommand(Gripper which, py::handle gripperComm);

// Order display and motor axis
void orderUiSendData(py::handle uiComm, py::object slot, py::object ordernum);
// One call on the motor link with the named integer arguments checked first.
py::object motorCall(py::handle link, const char* method, std::initializer_list<py::handle> args,
                     std::initializer_list<const char*> names);

// Coffee machine
enum class Brew { Espresso, Americano, HotWater };
void brew(Brew which, py::handle delonghiComm);
void wakeup(py::handle delonghiComm);
py::object getDelonghiState(py::handle delonghiComm);
py::object generateDelonghiStateCode(py::object statusData);
py::object getDelonghiStateCode(py::handle delonghiComm);
bool isDelonghiIdle(py::handle delonghiComm);

// Robot register handshakes
void sendFRModbusCmd(py::handle self, py::handle frComm, py::object cmdMemoryAddr,
                     py::object cmdValue, py::object feedbackMemoryAddr, py::object startFeedback,
                     py::object finFeedback);
void sendOnlyFRModbusCmd(py::handle self, py::handle frComm, py::object cmdMemoryAddr,
                         py::object cmdValue, py::object feedbackMemoryAddr,
                         py::object startFeedback);
void initIndyModbusCmd(py::handle self, py::handle indyComm);
void sendIndyModbusCmd(py::handle self, py::handle indyComm, py::object cmdMemoryAddr,
                       py::object cmdValue, py::object feedbackMemoryAddr, py::object startFeedback,
                       py::object finFeedback);
void sendURCmd(py::handle urComm, py::object cmd);
void abort(py::handle self);

// Order relay bridge
void runOXACommunication(py::handle self, py::object storeId, py::object printerId);
py::object getOXAOrder(py::handle self);
void setOXAOrderMakeDone(py::handle self, py::object orderId);
void sendPrintData(py::handle self, py::object orderId, py::object orderMenuId);
void sendPrintStart(py::handle self, py::object orderId);
py::object getPrintState(py::handle self);

}  // namespace qor::devcaller
