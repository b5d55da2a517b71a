// ladderLink: LadderLink, the MELSEC PLC link (MC protocol, 3E or 4E frames,
// bit units) over the client of ladderLink_mc.cpp.
#include <qor_support.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ladderLink_mc.hpp"

namespace py = pybind11;
using qor::Kind;

namespace {

qor::HostRef host;
// This module (leaked at init): its CONNECT_TIMEOUT and REPLY_TIMEOUT are
// read each time `connect` makes a client.
PyObject* g_module = nullptr;

// Defaults, also set as the module's CONNECT_TIMEOUT and REPLY_TIMEOUT at init; assigning those
// attributes changes what the next connect uses.
constexpr double kConnectTimeout = 3.0;
constexpr double kReplyTimeout = 3.0;

struct LadderLink {
  py::object eventCallback;
  py::object name;
  // Replaced by `connect`; each operation works on its own copy, so a client
  // is closed or freed only once no thread uses it.  Read and written with
  // the GIL held.
  std::shared_ptr<mc::Client> plcClient;

  LadderLink(py::object cb, py::object nm) : eventCallback(std::move(cb)), name(std::move(nm)) {}

  // Closes the current client; an operation still holding its own copy keeps the Client object
  // alive until it returns.
  ~LadderLink() {
    if (plcClient) plcClient->close();
    plcClient.reset();
    qor::logEndOfLife(host, "LadderLink instance is deleted.");
  }

  // Only the two Python references are visited; plcClient holds no Python object.
  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(eventCallback.ptr());
    Py_VISIT(name.ptr());
    return 0;
  }
  void gcClear() {
    eventCallback = py::object();
    name = py::object();
  }

  // Falls back to None once gcClear has dropped the callback.
  py::handle callback() const { return eventCallback ? py::handle(eventCallback) : py::handle(Py_None); }
};

double timeoutSetting(const char* attr, double fallback) {
  py::handle mod(g_module);
  if (!py::hasattr(mod, attr)) return fallback;
  // Any value float() accepts is taken; NaN fails the range test and is rejected, as are 0 and
  // negatives, with an mc::Error that connectLink logs.
  double v = py::float_(mod.attr(attr));
  if (!(v > 0 && v <= 86400))
    throw mc::Error(std::string(attr) + " must be a number of seconds in (0, 86400]");
  return v;
}

std::string errorText(py::error_already_set& e) { return py::str(e.value()); }

// A client that is present but not connected is reported before the
// operation is still tried.
void reportIfDisconnected(py::object self, LadderLink& link) {
  // With no client at all nothing is raised here.
  if (link.plcClient && !link.plcClient->isConnected())
    qor::raiseLinkEvent(host, link.callback(), "COMM_VAR_DISCONNECTED", self);
}

// One bit value per list element: integers 0 and 1 only.
std::vector<uint8_t> bitValues(py::handle list) {
  std::vector<uint8_t> out;
  // Assumes a list, since writeLink checks the argument's kind first; because bool is an int
  // subclass, True and False pass as 1 and 0.
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!PyLong_Check(item)) throw mc::Error(std::string("bit value must be an integer, got ") + qor::typeName(item));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow || (v != 0 && v != 1)) throw mc::Error("bit value must be 0 or 1");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

void connectLink(LadderLink& link, py::object addr, py::object port, py::object plcType) {
  qor::checkArg(addr, Kind::Str, "addr");
  qor::checkArg(port, Kind::Int, "port");
  qor::checkArg(plcType, Kind::Str, "PLCType");
  try {
    // "4E" picks the 4E frame with the Q series; any other text picks 3E with that text as the PLC
    // type, and an unknown type throws from seriesOf and is logged below.
    std::string type = plcType.cast<std::string>();
    mc::Settings settings;
    settings.connectTimeout = timeoutSetting("CONNECT_TIMEOUT", kConnectTimeout);
    settings.replyTimeout = timeoutSetting("REPLY_TIMEOUT", kReplyTimeout);
    auto client = type == "4E" ? std::make_shared<mc::Client>(mc::Frame::E4, "Q", settings)
                               : std::make_shared<mc::Client>(mc::Frame::E3, type, settings);
    // The earlier client is dropped, not closed; it closes once unused.
    link.plcClient = client;
    std::string address = addr.cast<std::string>();
    int overflow = 0;
    long long portNo = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    // An oversized port becomes -1 so Client::connect rejects it as out of range.
    if (overflow) portNo = -1;
    // The GIL is released for the blocking connect; the local shared_ptr keeps this client alive
    // if another thread replaces link.plcClient meanwhile.
    qor::nogil([&] { client->connect(address, portNo); });
    host.logPrint(std::string("PLC Connected!!! : ") + (client->isConnected() ? "True" : "False"));
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
    host.logPrint("error : init comm ladderLink var : " + errorText(e));
    // On any failure the link is left with no client, so isConnected is false and write returns
    // false.
    link.plcClient.reset();
  } catch (const std::exception& e) {
    host.logPrint(std::string("error : init comm ladderLink var : ") + e.what());
    link.plcClient.reset();
  }
}

bool writeLink(py::object self, py::object headDevice, py::object writeData) {
  qor::checkArg(headDevice, Kind::Str, "headDevice");
  qor::checkArg(writeData, Kind::List, "writeData");
  auto& link = self.cast<LadderLink&>();
  reportIfDisconnected(self, link);
  // A local copy keeps the client alive while the GIL is released below.
  std::shared_ptr<mc::Client> client = link.plcClient;
  if (!client) return false;
  try {
    std::string device = headDevice.cast<std::string>();
    std::vector<uint8_t> bits = bitValues(writeData);
    qor::nogil([&] { client->writeBits(device, bits); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

py::object readLink(py::object self, py::object headDevice, py::object readSize) {
  qor::checkArg(headDevice, Kind::Str, "headDevice");
  qor::checkArg(readSize, Kind::Int, "readSize");
  auto& link = self.cast<LadderLink&>();
  reportIfDisconnected(self, link);
  std::shared_ptr<mc::Client> client = link.plcClient;
  try {
    // A missing client is logged like any other failure and the call returns None.
    if (!client) throw mc::Error("PLC client is not created");
    std::string device = headDevice.cast<std::string>();
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(readSize.ptr(), &overflow);
    // An oversized count becomes -1, which readBits rejects as out of range.
    if (overflow) count = -1;
    std::vector<uint8_t> bits = qor::nogil([&] { return client->readBits(device, count); });
    py::list out(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) out[i] = py::int_(bits[i]);
    return std::move(out);
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
    host.logPrint("Melsec PLC error : " + errorText(e));
  } catch (const std::exception& e) {
    host.logPrint(std::string("Melsec PLC error : ") + e.what());
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(ladderLink, m) {
  qor::initSupport();
  host.init(m);
  // Kept as a strong reference for the whole process so timeoutSetting can read the module's
  // attributes.
  g_module = py::object(m).release().ptr();
  m.attr("CONNECT_TIMEOUT") = kConnectTimeout;
  m.attr("REPLY_TIMEOUT") = kReplyTimeout;

  py::class_<LadderLink>(m, "LadderLink", qor::gcSupport<LadderLink>())
      .def(py::init<py::object, py::object>(), py::arg("eventCallback"),
           py::arg("name") = py::none())
      .def_property(
          "name", [](LadderLink& link) { return link.name ? link.name : py::object(py::none()); },
          [](LadderLink& link, py::object value) { link.name = std::move(value); })
      .def("connect", &connectLink, py::arg("addr"), py::arg("port"),
           py::arg("PLCType") = py::str("Q"))
      .def("isConnected",
           [](LadderLink& link) { return link.plcClient && link.plcClient->isConnected(); })
      .def("write", &writeLink, py::arg("headDevice"), py::arg("writeData"))
      .def("read", &readLink, py::arg("headDevice"), py::arg("readSize"));
}
