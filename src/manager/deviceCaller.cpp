// deviceCaller: the system function manager DeviceCaller, its catalogue of
// system functions and one operation per function on the devices.
#include "deviceCaller_core.hpp"

namespace py = pybind11;

namespace qor::devcaller {

// Function-local static, built on the first call and then shared: every function in this
// namespace, in every file, reaches the preloaded modules and the running state through this one
// HostRef.
HostRef& host() {
  static HostRef h;
  return h;
}

}  // namespace qor::devcaller

// Set-up order matters: support is initialised first, the host is bound to this module, the listed
// modules are preloaded, and only then is the class defined. Its methods look classes up through
// host().
PYBIND11_MODULE(deviceCaller, m) {
  using namespace qor::devcaller;
  using py::arg;
  qor::initSupport();
  host().init(m);
  // what the module reads, loaded with it in this order
  host().preload({"const.zanJsonKeyword", "const.oxaJsonKeyword", "const.programVarType",
                  "const.oxaMenuId", "const.delonghiPacket", "const.delonghiState",
                  "const.modbusFuncCode", "const.sysFuncKeyword", "const.sysFuncName",
                  "variable.socketLink", "variable.radioLink", "variable.ladderLink",
                  "variable.registerLink", "variable.brokerLink", "variable.stepperLink",
                  "data.routineSpec", "data.argSpec", "data.topicSieve", "hulutils.commonKit",
                  "data.tabBook", "manager.TillRelay"});

  // dynamic_attr gives each instance a __dict__. Every field lives there, so without it writes
  // such as abort_flag would fail.
  py::class_<DeviceCaller> cls(m, "DeviceCaller", py::dynamic_attr());
  cls.def(py::init<>());
  // The constructor: the holder first, then the fields and the catalogue.
  py::object makeHolder = cls.attr("__init__");
  // Replaces the default __init__ with a wrapper that calls the captured original first. The C++
  // holder therefore exists before any field is written, and the two private initialisers run on
  // every construction.
  cls.attr("__init__") = py::cpp_function(
      [makeHolder](py::object self) {
        makeHolder(self);
        self.attr("_DeviceCaller__initVar")();
        // Runs after initVar. It replaces the empty list initVar stored with a fresh one, so each
        // instance gets its own catalogue.
        self.attr("_DeviceCaller__initSystemFuncList")();
      },
      py::is_method(cls), py::name("__init__"));

  // Shortcut for methods without keyword argument names. It captures cls by reference, so it is
  // only usable inside this function.
  auto noArgs = [&](const char* name, auto fn) { cls.def(name, fn); };
  noArgs("_DeviceCaller__initVar", [](py::object self) { initVar(self); });
  noArgs("_DeviceCaller__initSystemFuncList", [](py::object self) { initSystemFuncList(self); });
  // getSysFuncList is installed as a plain C method rather than through cls.def.
  addGetSysFuncList(cls);

  // FR robot and collision peer
  cls.def(
      "connectToFR", [](py::object, py::object addr) { connectToFR(std::move(addr)); },
      arg("addr"));
  noArgs("stopFRMotion", [](py::object) {});
  // Returns whatever self.FR.read() returns. FR is not set by the initialisers, so calling this
  // before it is assigned raises the AttributeError that names it.
  noArgs("readFRData", [](py::object self) { return readFRData(self); });
  // Only checks the types and starts a thread that runs the private handler below with (host,
  // port). It returns at once.
  cls.def(
      "runKELTCommunicator",
      [](py::object self, py::object host, py::object port) {
        runKELTCommunicator(self, std::move(host), std::move(port));
      },
      arg("host"), arg("port"));
  // Registered as a mangled private method so runKELTCommunicator can fetch it by attribute and
  // hand it to the thread. It loops until the host stops running.
  cls.def(
      "_DeviceCaller__KELTCommunicateThreadHandler",
      [](py::object self, py::object host, py::object port) {
        keltThread(self, std::move(host), std::move(port));
      },
      arg("host"), arg("port"));
  // Collision is written only when the thread has received a message. Before that, reading it
  // raises AttributeError.
  noArgs("getKELTCollsion", [](py::object self) { return getKELTCollsion(self); });

  // Grippers
  const std::pair<const char*, Gripper> grippers[] = {
      {"initDHGripperVar", Gripper::DhInit},      {"holdDHGripper", Gripper::DhHold},
      {"releaseDHGripper", Gripper::DhRelease},   {"initJodellGripper", Gripper::JodellInit},
      {"holdJodellGripper", Gripper::JodellHold}, {"releaseJodellGripper", Gripper::JodellRelease},
  };
  // The lambda copies which with an init-capture because a structured binding cannot be captured
  // directly in C++17. Each table row becomes one method that ignores self.
  for (auto [name, which] : grippers)
    cls.def(
        name, [which = which](py::object, py::object link) { gripperCommand(which, link); },
        arg("gripperComm"));

  // Order relay bridge
  cls.def(
      "setOXAOrderMakeDone",
      [](py::object self, py::object orderId) { setOXAOrderMakeDone(self, std::move(orderId)); },
      arg("orderId"));
  noArgs("getOXAOrder", [](py::object self) { return getOXAOrder(self); });
  cls.def(
      "runOXACommunication",
      [](py::object self, py::object storeId, py::object printerId) {
        runOXACommunication(self, std::move(storeId), std::move(printerId));
      },
      arg("storeId"), arg("printerId"));
  cls.def(
      "sendPrintData",
      [](py::object self, py::object orderId, py::object orderMenuId) {
        sendPrintData(self, std::move(orderId), std::move(orderMenuId));
      },
      arg("orderId"), arg("orderMenuId"));
  cls.def(
      "sendPrintStart",
      [](py::object self, py::object orderId) { sendPrintStart(self, std::move(orderId)); },
      arg("orderId"));
  noArgs("getPrintState", [](py::object self) { return getPrintState(self); });

  // Coffee machine
  const std::pair<const char*, Brew> brews[] = {
      {"brewDelonghiEspresso", Brew::Espresso},
      {"brewDelonghiAmericano", Brew::Americano},
      {"brewDelonghiHotWater", Brew::HotWater},
  };
  // The Brew value indexes the brewTexts table in the coffee code, so the enum order must match
  // that table's order.
  for (auto [name, which] : brews)
    cls.def(
        name, [which = which](py::object, py::object link) { brew(which, link); },
        arg("delonghiComm"));
  cls.def(
      "disconnectDelonghi", [](py::object, py::object) {}, arg("delonghiComm"));
  // Only writes the REQ_WAKE_UP packet; no reply is read.
  cls.def(
      "wakeupDeloghi", [](py::object, py::object link) { wakeup(link); }, arg("delonghiComm"));
  // Blocks until the machine answers or the host stops, converts the reply to a state code, and
  // compares that code with READY.
  cls.def(
      "isDelonghiIdle", [](py::object, py::object link) { return isDelonghiIdle(link); },
      arg("delonghiComm"));
  cls.def(
      "getDelonghiStateCode",
      [](py::object, py::object link) { return getDelonghiStateCode(link); }, arg("delonghiComm"));
  cls.def(
      "_DeviceCaller__getDelonghiState",
      [](py::object, py::object link) { return getDelonghiState(link); }, arg("delonghiComm"));
  // A None statusData yields NOT_READY rather than an error.
  cls.def(
      "_DeviceCaller__generateDelonghiStateCode",
      [](py::object, py::object statusData) {
        return generateDelonghiStateCode(std::move(statusData));
      },
      arg("statusData"));

  // Robot register handshakes
  cls.def(
      "sendFRModbusCmd",
      [](py::object self, py::object link, py::object cmdMemoryAddr, py::object cmdValue,
         py::object feedbackMemoryAddr, py::object startFeedback, py::object finFeedback) {
        // All six values are forwarded unchanged; only the link is taken as a handle.
        sendFRModbusCmd(self, link, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback,
                        finFeedback);
      },
      arg("frComm"), arg("cmdMemoryAddr"), arg("cmdValue"), arg("feedbackMemoryAddr"),
      arg("startFeedback"), arg("finFeedback"));
  cls.def(
      "sendOnlyFRModbusCmd",
      [](py::object self, py::object link, py::object cmdMemoryAddr, py::object cmdValue,
         py::object feedbackMemoryAddr, py::object startFeedback) {
        // Same as sendFRModbusCmd but without the finish feedback value.
        sendOnlyFRModbusCmd(self, link, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback);
      },
      arg("frComm"), arg("cmdMemoryAddr"), arg("cmdValue"), arg("feedbackMemoryAddr"),
      arg("startFeedback"));
  cls.def(
      "initIndyModbusCmd", [](py::object self, py::object link) { initIndyModbusCmd(self, link); },
      arg("indyComm"));
  cls.def(
      "sendIndyModbusCmd",
      [](py::object self, py::object link, py::object cmdMemoryAddr, py::object cmdValue,
         py::object feedbackMemoryAddr, py::object startFeedback, py::object finFeedback) {
        sendIndyModbusCmd(self, link, cmdMemoryAddr, cmdValue, feedbackMemoryAddr, startFeedback,
                          finFeedback);
      },
      arg("indyComm"), arg("cmdMemoryAddr"), arg("cmdValue"), arg("feedbackMemoryAddr"),
      arg("startFeedback"), arg("finFeedback"));
  cls.def(
      "sendURCmd", [](py::object, py::object link, py::object cmd) { sendURCmd(link, cmd); },
      arg("urComm"), arg("cmd"));

  // Order display and motor axis
  cls.def(
      "order_UI_SendData",
      [](py::object, py::object link, py::object slot, py::object ordernum) {
        orderUiSendData(link, std::move(slot), std::move(ordernum));
      },
      arg("UIComm"), arg("slot"), arg("ordernum"));
  // Each row maps a Python method name to a link method called with no arguments.
  const std::pair<const char*, const char*> motorPlain[] = {
      {"fastech_ServoOn", "setServoOn"},
      {"fastech_ServoOff", "setServoOff"},
  };
  for (auto [name, method] : motorPlain)
    cls.def(
        name, [method = method](py::object, py::object link) { motorCall(link, method, {}, {}); },
        arg("fastechcomm"));
  cls.def(
      "fastech_MoveVelocity",
      [](py::object, py::object link, py::object dir, py::object velocity) {
        // The arguments go to moveVelocity in the order dir, velocity. Each is checked under the
        // name listed beside it.
        motorCall(link, "moveVelocity", {dir, velocity}, {"dir", "velocity"});
      },
      arg("fastechcomm"), arg("dir"), arg("velocity"));
  cls.def(
      "fastech_MovePulse",
      [](py::object, py::object link, py::object pulse, py::object velocity) {
        // Calls moveIncPos; the kCatalogue table has no entry for this operation.
        motorCall(link, "moveIncPos", {pulse, velocity}, {"pulse", "velocity"});
      },
      arg("fastechcomm"), arg("pulse"), arg("velocity"));
  const std::pair<const char*, const char*> motorStops[] = {
      {"fastech_MoveStop", "moveStop"},
      {"fastech_MoveOrigin", "moveOrigin"},
  };
  for (auto [name, method] : motorStops)
    cls.def(
        name, [method = method](py::object, py::object link) { motorCall(link, method, {}, {}); },
        arg("fastechcomm"));
  cls.def(
      "fastech_GetIOInput",
      [](py::object, py::object link, py::object index) {
        // The only motor method whose link result is returned. The index is checked under the name
        // "Index".
        return motorCall(link, "getIoInput", {index}, {"Index"});
      },
      arg("fastechcomm"), arg("Index"));

  // The one-argument call resolves to this namespace's abort(py::handle), not the zero-argument C
  // library abort.
  cls.def("abort", [](py::object self) { abort(self); });
}
