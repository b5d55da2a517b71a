// flowConductor: Python binding of the program manager and node interpreter.
#include "flowConductor.hpp"

namespace py = pybind11;
using qor::Kind;
using qor::conductor::FlowConductor;

// qor::initSupport runs first and the host reference is bound to this module next. The preload and
// the _CMD_ member reads below both go through that host, so they must follow it.
PYBIND11_MODULE(flowConductor, m) {
  qor::initSupport();
  qor::conductor::host().init(m);
  // what programs read, loaded with this module
  qor::conductor::host().preload(
      {"const.commandId", "const.loopType", "const.operator", "const.programState",
       "const.programVarType", "const.sysFuncKeyword", "const.sysFuncName",
       "const.valueAssignType", "const.waitType", "const.zanJsonKeyword", "data.mailSlip",
       "hulutils.commonKit", "variable.valueCell", "variable.socketLink", "variable.registerLink",
       "variable.ladderLink", "variable.brokerLink", "variable.radioLink"});

  // Command ids the interpreter compares with, as the host defines them.
  for (const char* name : {"IF", "ELIF", "BREAK", "ELSE"})
    m.attr((std::string("_CMD_") + name).c_str()) =
        qor::conductor::host().member("const.commandId", "CommandId", name);

  py::class_<FlowConductor> cls(m, "FlowConductor", qor::gcSupport<FlowConductor>());
  cls.def(py::init<py::object, py::object>(), py::arg("mainQueue"), py::arg("sysFunManager"))
      .def("playProgram", &FlowConductor::playProgram, py::arg("programData"))
      .def("commVarEventCallback", &FlowConductor::commVarEventCallback, py::arg("eventId"),
           py::arg("data"))
      .def("makeRealtimeProgramInfoData", &FlowConductor::makeRealtimeProgramInfoData)
      .def("getMonitoringVarInfo", &FlowConductor::getMonitoringVarInfo)
      .def_property(
          "frRobotAddress", [](FlowConductor& f) { return f.frRobotAddress; },
          [](FlowConductor& f, py::object v) {
            // A value that is not text raises before the store, so the previous address stays in
            // place.
            qor::checkArg(v, Kind::Str, "frRobotAddress");
            f.frRobotAddress = std::move(v);
          })
      .def_property(
          "maxNodeId", [](FlowConductor& f) { return f.maxNodeId; },
          [](FlowConductor& f, py::object v) {
            qor::checkArg(v, Kind::Int, "maxNodeId");
            // The kind check comes first, so the cast only sees an int. A negative bound is
            // refused: setting -5 raises ValueError and maxNodeId keeps its old value (1000000
            // from construction).
            long n = v.cast<long>();
            if (n < 0) throw py::value_error("maxNodeId must not be negative");
            f.maxNodeId = n;
          })
      // Private operations, under the names Python gives a class's private
      // members.
      .def("_FlowConductor__createUserVars",
           [](FlowConductor& f, py::object list) { f.createUserVars(list); },
           py::arg("variableNodeDataList"))
      .def("_FlowConductor__startProgram",
           [](FlowConductor& f, py::object id) {
             // The kind is checked before the cast, as in the maxNodeId setter.
             qor::checkArg(id, Kind::Int, "gotoBookmarkNodeId");
             f.startProgram(id.cast<long>());
           },
           py::arg("gotoBookmarkNodeId"))
      .def("_FlowConductor__checkBookmarkNode",
           [](FlowConductor& f, py::object node, py::object dict) {
             f.checkBookmarkNode(node, dict);
           },
           py::arg("node"), py::arg("bookmarkNodeDictionary"))
      .def("_FlowConductor__getMaxNodeId",
           [](FlowConductor& f, py::object list, py::object start) {
             // Both arguments are checked here. startNodeId is -1 when the caller leaves it out.
             qor::checkArg(list, Kind::List, "nodeDataList");
             qor::checkArg(start, Kind::Int, "startNodeId");
             return f.getMaxNodeId(list, start.cast<long>());
           },
           py::arg("nodeDataList"), py::arg("startNodeId") = -1);

  // Runs last because, as its declaration states, it needs the class registered above.
  FlowConductor::initModule();
}
