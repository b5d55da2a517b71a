// brokerLink: the MQTT broker communication variable.
#include "brokerLink_link.hpp"

namespace py = pybind11;
using qor::brokerlink::BrokerLink;

// Set-up runs in order: support, then the host, then the client library, which must be ready
// before the first Client that connect creates.
PYBIND11_MODULE(brokerLink, m) {
  qor::initSupport();
  qor::brokerlink::host().init(m);
  // A once-flag guards this, so a second call does nothing; it also registers the exit handler
  // that closes the gate around OpenSSL calls.
  qor::brokerlink::Client::initLibrary();
  // received payloads are parsed by CommonKit.strToJson
  qor::brokerlink::host().preload({"hulutils.commonKit"});
  py::class_<BrokerLink> cls(m, "BrokerLink", qor::gcSupport<BrokerLink>());
  cls.attr("KEY_TOPIC") = py::str("topic");
  // The callback is kept and called when all connection attempts fail, or when a reconnection
  // fails.
  cls.def(py::init([](py::object eventCallback) {
            return std::make_unique<BrokerLink>(std::move(eventCallback));
          }),
          py::arg("eventCallback"))
      .def("connect",
           [](py::object self, py::object addr, py::object port, py::object userId,
              py::object userPW, py::object topics, py::object) {
             // The filter argument is accepted and dropped; self goes along so the network thread
             // holds only a weak reference to the link.
             self.cast<BrokerLink&>().connect(self, std::move(addr), std::move(port),
                                              std::move(userId), std::move(userPW),
                                              std::move(topics));
           },
           py::arg("addr"), py::arg("port"), py::arg("userId"), py::arg("userPW"),
           py::arg("topics"), py::arg("filter") = py::none())
      .def("disconnect", [](BrokerLink& l) { l.disconnect(); })
      .def("isConnected", [](BrokerLink& l) { return l.isConnected(); })
      .def("write", [](BrokerLink& l, py::object topic, py::object msg) {
             // False without a client, payload or valid topic; MOSQ_ERR_NO_CONN still counts as
             // success because the library keeps the message.
             return l.write(std::move(topic), std::move(msg));
           },
           py::arg("topic"), py::arg("msg"))
      .def("read", [](BrokerLink& l) { return l.read(); })
      .def("readFirstPacket", [](BrokerLink& l) { return l.readFirstPacket(); })
      .def("clearReadPacket", [](BrokerLink& l) { l.clearReadPacket(); });
}
