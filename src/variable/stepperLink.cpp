// stepperLink: the motor driver board communication variable, driven through
// the motion library's wrapper modules (loaded with this module).
#include "stepperLink_link.hpp"

namespace py = pybind11;
using qor::stepper::StepperLink;

// Init order matters: support first, then the host given the module, then the library imports.
PYBIND11_MODULE(stepperLink, m) {
  qor::initSupport();
  // The host must be set up first because loadLibrary builds the module paths from host().root().
  qor::stepper::host().init(m);
  // A wrapper module that cannot be imported raises here, so importing stepperLink fails.
  qor::stepper::loadLibrary();

  py::class_<StepperLink> cls(m, "StepperLink", qor::gcSupport<StepperLink>());
  // The board id defaults to 1 and the name to None. Fields are plain Python objects, readable and
  // writable from Python. servoWaitTimeout is class-level: its setter takes an int or float,
  // refuses a value that is negative or not finite, and stores it in an atomic shared by every
  // link. This bounds the servo on/off waits.
  cls.def(py::init([](py::object eventCallback, py::object nBdID, py::object name) {
            return std::make_unique<StepperLink>(std::move(eventCallback), std::move(nBdID),
                                                 std::move(name));
          }),
          py::arg("eventCallback"), py::arg("nBdID") = 1, py::arg("name") = py::none())
      .def_readwrite("BoardID", &StepperLink::BoardID)
      .def_readwrite("name", &StepperLink::name)
      .def_readwrite("ip_addr", &StepperLink::ip_addr)
      .def_readwrite("EZI_AXISSTATUS", &StepperLink::EZI_AXISSTATUS)
      .def_property_static(
          "servoWaitTimeout", [](py::object) { return StepperLink::servoWaitTimeout(); },
          [](py::object, py::object seconds) { StepperLink::setServoWaitTimeout(seconds); },
          "Bound of the servo on/off waits, in seconds (class level).")
      .def("connect", &StepperLink::connect, py::arg("addr"), py::arg("Id"),
           py::arg("boardType") = "MOTION2")
      .def("setServoOn", &StepperLink::setServoOn)
      .def("setServoOff", &StepperLink::setServoOff)
      .def("moveIncPos", &StepperLink::moveIncPos, py::arg("pulse"), py::arg("velocity"))
      .def("moveAbsPos", &StepperLink::moveAbsPos, py::arg("TargetPos"), py::arg("TargetVeloc"))
      .def("moveVelocity", &StepperLink::moveVelocity, py::arg("Dir"), py::arg("TargetVeloc"))
      .def("moveStop", &StepperLink::moveStop)
      .def("emgStop", &StepperLink::emgStop)
      .def("moveOrigin", &StepperLink::moveOrigin)
      .def("setIOOutput", &StepperLink::setIOOutput, py::arg("Index"), py::arg("OnOff"))
      .def("getIoInput", &StepperLink::getIoInput, py::arg("Index"))
      .def("getAxisStatus", &StepperLink::getAxisStatus)
      .def("getActualPos", &StepperLink::getActualPos)
      .def("getActualVelocity", &StepperLink::getActualVelocity)
      .def("clearPosition", &StepperLink::clearPosition, py::arg("ensure_stopped") = true,
           py::arg("verify") = true)
      .def("servoAlarmReset", &StepperLink::servoAlarmReset)
      .def("waitForMotionDone", &StepperLink::waitForMotionDone, py::arg("timeout_ms") = 10000)
      .def("toggleOriginDirection", &StepperLink::toggleOriginDirection)
      .def("close", &StepperLink::close);
}
