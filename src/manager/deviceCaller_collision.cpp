// The collision peer (a TCP server that reports collisions; this side is the
// client) and the FR robot access through the host's hooks.
#include <string>

#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

using qor::Kind;

// Timings in seconds: connection attempt, per-operation I/O once connected, pause between cycles,
// and pause before reconnecting.
constexpr double kConnectTimeout = 3.0;  // seconds for one connection attempt
constexpr double kIoTimeout = 0.1;       // every receive and send once connected
constexpr double kCyclePause = 0.1;
constexpr double kRetryPause = 5.0;  // after a failed or ended connection

// The peer closed its side: ends the connection like any other error.
[[noreturn]] void peerClosed() {
  // Raising ConnectionError sends the loop into the same catch as socket errors: close, wait,
  // reconnect.
  PyErr_SetString(PyExc_ConnectionError, "collision peer closed the connection");
  throw py::error_already_set();
}

// Accepts a null or None socket. Close errors are dropped unless they ask the program to exit.
void closeQuietly(const py::object& sock) {
  if (!sock || sock.is_none()) return;
  try {
    sock.attr("close")();
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
  }
}

// One receive / position / send cycle on a connected socket.
void cycle(py::handle self, const py::object& sock, const py::object& json) {
  py::object data;
  try {
    // With the 0.1 s timeout, a quiet peer leaves data null. Any other error propagates and ends
    // the connection.
    data = sock.attr("recv")(1024);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
  }
  if (data) {
    // Zero received bytes means the peer closed its side.
    if (PyBytes_GET_SIZE(data.ptr()) == 0) peerClosed();
    py::object message = json.attr("loads")(data.attr("decode")("utf-8"));
    // Collision is replaced whole under the GIL. A message without "collision" raises KeyError and
    // forces a reconnect.
    self.attr("Collision") = message[py::str("collision")];
  }
  py::object position = self.attr("FR_Read")();
  py::dict out;
  out["robotpos"] = position;
  out["gripper"] = self.attr("gripper_status");
  py::object text = json.attr("dumps")(out);
  // A None position is reported as "none" and nothing is sent that cycle.
  if (position.is_none()) {
    qor::printLine("none");
  } else {
    sock.attr("sendall")(text.attr("encode")("utf-8"));
  }
  qor::sleepSeconds(kCyclePause);
}

}  // namespace

// Only checks that addr is a str; it opens no connection.
void connectToFR(py::object addr) { qor::checkArg(addr, Kind::Str, "addr"); }

py::object readFRData(py::handle self) { return self.attr("FR").attr("read")(); }

py::object getKELTCollsion(py::handle self) { return self.attr("Collision"); }

void runKELTCommunicator(py::handle self, py::object hostName, py::object port) {
  qor::checkArg(hostName, Kind::Str, "host");
  qor::checkArg(port, Kind::Int, "port");
  py::object body = self.attr("_DeviceCaller__KELTCommunicateThreadHandler");
  qor::startThread(body, py::make_tuple(hostName, port), false, "KELTCommunicator");
}

void keltThread(py::handle self, py::object hostName, py::object port) {
  qor::checkArg(hostName, Kind::Str, "host");
  qor::checkArg(port, Kind::Int, "port");
  py::object socketModule = py::module_::import("socket");
  py::object json = py::module_::import("json");
  // read_th_exit is true while disconnected and false only between a successful connect and the
  // end of that connection.
  self.attr("read_th_exit") = py::bool_(true);
  while (host().running()) {
    self.attr("read_th_exit") = py::bool_(true);
    py::object sock;
    try {
      sock = socketModule.attr("socket")(socketModule.attr("AF_INET"),
                                         socketModule.attr("SOCK_STREAM"));
      sock.attr("settimeout")(kConnectTimeout);
      sock.attr("connect")(py::make_tuple(hostName, port));
      sock.attr("settimeout")(kIoTimeout);
      qor::printLine("Connected to server at " + std::string(py::str(hostName)) + ":" +
                     std::string(py::str(port)));
      self.attr("read_th_exit") = py::bool_(false);
      while (host().running()) cycle(self, sock, json);
      closeQuietly(sock);
    } catch (py::error_already_set& e) {
      // Exit requests end the thread. Any other error closes the socket and retries after 5 s.
      if (qor::isExitRequest(e)) throw;
      closeQuietly(sock);
      qor::sleepSeconds(kRetryPause);
    }
  }
  host().logPrint(std::string("============ KELTCommunicateThreadHandler terminated..."));
}

}  // namespace qor::devcaller
