// panelServer: the TCP server of the programming and monitoring client.
#include "panelServer_server.hpp"

#include <cstdint>

namespace py = pybind11;
using qor::Kind;
using qor::panel::PanelServer;
using qor::panel::Settings;

namespace {

// A class-level setting: read and written on the class (or an instance).
template <class Get, class Set>
void setting(py::class_<PanelServer>& cls, const char* name, Get get, Set set) {
  // Both accessors ignore the class or instance they are reached through and use the same
  // settings() object, so a value set through one instance is seen through the class and every
  // other instance.
  cls.def_property_static(
      name, [get](py::object) { return get(qor::panel::settings()); },
      [set](py::object, py::object value) { set(qor::panel::settings(), std::move(value)); });
}

}  // namespace

PYBIND11_MODULE(panelServer, m) {
  qor::initSupport();
  qor::panel::host().init(m);
  qor::panel::host().preload({"data.mailSlip", "const.zanCommKeyword"});
  qor::panel::initServer();

  py::class_<PanelServer> cls(
      m, "PanelServer",
      "TCP server of the programming and monitoring client.\n\n"
      "Class-level settings: bindAddress and bindPort (openServer's defaults,\n"
      "\"0.0.0.0\" and 200), allowedClients (the client addresses accepted, as\n"
      "\"a.b.c.d\" or \"a.b.c.d/len\"; loopback only by default) and\n"
      "maxAnnouncedSize (bytes of one announced text at most, 64 MiB).",
      qor::gcSupport<PanelServer>());
  cls.def(py::init<py::object>(), py::arg("mainQueue"))
      .def("openServer",
           [](py::object self, py::object ip, py::object port) {
             // The method receives the Python wrapper as well as the C++ object. When ip or port
             // is left out it gets qor::missing(), and the class text says openServer then
             // defaults to bindAddress and bindPort.
             self.cast<PanelServer&>().openServer(self, std::move(ip), std::move(port));
           },
           py::arg("ip") = qor::missing(), py::arg("port") = qor::missing())
      .def("closeServer", &PanelServer::closeServer)
      .def("isConnected", &PanelServer::isConnected)
      .def("writeCommData",
           [](py::object self, py::object jsonData) {
             self.cast<PanelServer&>().writeCommData(self, std::move(jsonData));
           },
           py::arg("jsonData"))
      .def("communicationThreadHandler", &PanelServer::communicationThreadHandler,
           py::arg("ip"), py::arg("port"));

  setting(
      cls, "bindAddress", [](Settings& s) { return s.bindAddress; },
      [](Settings& s, py::object v) {
        // The str object itself is stored, so the getter returns exactly the value that was set.
        qor::checkArg(v, Kind::Str, "bindAddress");
        s.bindAddress = std::move(v);
      });
  setting(
      cls, "bindPort", [](Settings& s) { return s.bindPort; },
      [](Settings& s, py::object v) {
        qor::checkArg(v, Kind::Int, "bindPort");
        int overflow = 0;
        // Ints beyond a C long set overflow, so 2**70 and 70000 both end in ValueError. The
        // original int object is stored, not the converted long.
        long port = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
        if (overflow || port < 0 || port > 65535) throw py::value_error("bindPort must be 0-65535");
        s.bindPort = std::move(v);
      });
  setting(
      cls, "allowedClients", [](Settings& s) { return s.allowedClients; },
      [](Settings& s, py::object v) {
        // Only a list or an exact tuple passes; tuple subclasses are rejected by the exact check.
        if (!qor::isKind(v, Kind::List) && !PyTuple_CheckExact(v.ptr()))
          qor::throwTypeError(std::string("Argument 'allowedClients' has incorrect type "
                                          "(expected list or tuple, got ") +
                              qor::typeName(v) + ")");
        std::vector<qor::panel::AddressRule> rules;
        // Stored as a tuple, so the texts kept in allowedClients cannot change afterwards and
        // drift from the parsed rules.
        py::tuple texts = py::tuple(v);
        // Every entry is checked and parsed before anything is assigned, so one bad entry raises
        // and leaves the old texts and rules in place.
        for (py::handle t : texts) {
          qor::checkValue(t, Kind::Str, true);
          qor::panel::AddressRule rule;
          if (!qor::panel::parseAddressRule(t.cast<std::string>(), rule))
            throw py::value_error("not an IPv4 address or network: " + t.cast<std::string>());
          rules.push_back(rule);
        }
        // Texts and parsed rules are replaced together. An empty sequence leaves no rules, and
        // addressAllowed then matches no address.
        s.allowedClients = std::move(texts);
        s.rules = std::move(rules);
      });
  setting(
      cls, "maxAnnouncedSize", [](Settings& s) { return s.maxAnnouncedSize; },
      [](Settings& s, py::object v) {
        qor::checkArg(v, Kind::Int, "maxAnnouncedSize");
        int overflow = 0;
        long long size = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // A negative overflow and a plain negative value both raise. A positive overflow passes
        // and becomes SIZE_MAX below.
        if (overflow < 0 || size < 0) throw py::value_error("maxAnnouncedSize must not be negative");
        s.maxAnnouncedSize = std::move(v);
        // beyond what memory can hold anyway: no bound in effect
        s.maxAnnounced = overflow ? SIZE_MAX : static_cast<std::size_t>(size);
      });
}
