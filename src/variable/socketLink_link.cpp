#include "socketLink_link.hpp"

#include "qor_socknet.hpp"

#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace qor::socklink {

using qor::Kind;
using socknet::Clock;
using socknet::RecvStatus;

namespace {

constexpr int kTimeoutMs = 5000;            // connect, each send, each receive
constexpr double kReconnectPause = 0.5;     // seconds before a new connect
constexpr long kRetryLimit = 5;             // write refuses above this retryCount
constexpr std::size_t kRecvBufferCap = 1 << 20;  // one receive never asks for more

// The texts of the parts, joined (str() of each part).
py::str join(std::initializer_list<py::handle> parts) {
  py::list texts;
  for (py::handle p : parts) texts.append(py::str(p));
  return py::str("").attr("join")(texts);
}

// The text of the Python error being handled; an exit request goes on.
py::str errorText(py::error_already_set& e) {
  if (qor::isExitRequest(e)) throw e;
  return py::str(e.value());
}

// Host name and port as the socket layer takes them; false when they cannot
// name an IPv4 endpoint (the connect attempt then fails).
bool endpoint(py::handle addr, py::handle port, std::string& hostText, int& portNum) {
  if (!utf8Text(addr, hostText, true)) return false;
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
  if (overflow || value < 0 || value > 65535) return false;
  portNum = static_cast<int>(value);
  return true;
}

// The bytes one write attempt sends, or false with err set when the text does
// not convert.
bool payloadOf(py::handle writeData, long writeType, std::string& payload, py::object& err) {
  try {
    if (writeType == 1) {
      py::handle bytesType(reinterpret_cast<PyObject*>(&PyBytes_Type));
      payload = py::bytes(bytesType.attr("fromhex")(writeData));
      return true;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(writeData.ptr(), &size);
    if (!text) throw py::error_already_set();
    payload.assign(text, static_cast<std::size_t>(size));
    if (writeType == 0) payload.push_back('\n');
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // UnicodeError is a ValueError
    err = errorText(e);
    return false;
  }
}

bool above(py::handle value, long limit) {
  int r = PyObject_RichCompareBool(value.ptr(), py::int_(limit).ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The write type as 0, 1 or 2; -1 for any other value.
long writeTypeCode(py::handle writeType) {
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(writeType.ptr(), &overflow);
  if (overflow || value < 0 || value > 2) return -1;
  return value;
}

}  // namespace

HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

Conn::~Conn() { ::close(fd); }

SocketLink::SocketLink(py::object eventCallback, py::object name)
    : name(std::move(name)),
      eventCallback_(std::move(eventCallback)),
      serverAddr_(py::none()),
      serverPort_(py::none()) {}

SocketLink::~SocketLink() {
  disconnect();
  qor::logEndOfLife(host(), "SocketLink instance is deleted.");
}

void SocketLink::disconnect() { setCurrent(nullptr); }

void SocketLink::logPrint(py::handle text) const { host().logPrint(text); }

void SocketLink::connect(py::handle self, py::object addr, py::object port) {
  qor::checkArg(addr, Kind::Str, "addr");
  qor::checkArg(port, Kind::Int, "port");
  disconnect();
  serverAddr_ = addr;
  serverPort_ = port;

  std::string hostText;
  int portNum = 0;
  int fd = -1;
  if (endpoint(addr, port, hostText, portNum)) {
    fd = qor::nogil([&] {
      std::string err;
      return socknet::openClient(hostText, portNum, kTimeoutMs, err);
    });
  }
  if (fd >= 0) {
    setCurrent(std::make_shared<Conn>(fd));
    logPrint(join({py::str("TCP/IP Connected!!! : "), addr, py::str(" ("), port, py::str(")")}));
    return;
  }
  logPrint(join({py::str("TCP/IP Fail!!! : "), addr, py::str(" ("), port, py::str(")")}));
  qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_FAILED_TO_CONNECT", self);
}

bool SocketLink::reconnect(py::handle self) {
  if (!host().running()) return false;
  if (serverAddr_.is_none() || serverPort_.is_none()) {
    logPrint(py::str("TCP/IP 재연결 실패 : No server info."));
    return false;
  }
  qor::sleepSeconds(kReconnectPause);
  logPrint(py::str("TCP/IP 재연결 시도 중..."));
  py::object addr = serverAddr_, port = serverPort_;
  connect(self, addr, port);
  return current() != nullptr;
}

py::object SocketLink::write(py::handle self, py::object writeData, py::object writeType,
                             py::object retryCount) {
  qor::checkArg(writeData, Kind::Str, "writeData");
  qor::checkArg(writeType, Kind::Int, "writeType");
  qor::checkArg(retryCount, Kind::Int, "retryCount");
  py::object retry = retryCount;
  for (;;) {
    if (above(retry, kRetryLimit)) {
      logPrint(join({py::str("TCP/IP ["), name, py::str("] Write 실패: 최대 재시도 횟수 초과")}));
      return py::bool_(false);
    }
    py::object err;
    std::shared_ptr<Conn> conn = current();
    if (!conn) {
      err = py::str("Socket is None");
    } else {
      long type = writeTypeCode(writeType);
      if (type < 0) return py::none();
      std::string payload;
      if (!payloadOf(writeData, type, payload, err)) {
        // a text that does not convert is no fault of the connection
        logPrint(join({py::str("TCP/IP Write failed: "), err}));
        return py::bool_(false);
      }
      std::string sendErr;
      bool sent = qor::nogil([&] {
        auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        return socknet::sendAll(conn->fd, payload.data(), payload.size(), deadline, sendErr);
      });
      if (sent) return py::bool_(true);
      err = py::str(sendErr);
    }
    logPrint(join({py::str("TCP/IP Write failed: "), err}));
    if (!reconnect(self)) {
      qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_DISCONNECTED", self);
      return py::bool_(false);
    }
    logPrint(py::str("TCP/IP 재연결 성공. write 재시도 중..."));
    retry = retry + py::int_(1);
  }
}

namespace {

enum class Received { Text, Timeout, Closed, Failed };

// One receive of at most cap bytes, waiting up to the socket time-out.  Text
// gives the whole characters received; the start of a character whose other
// bytes have not arrived yet stays on the connection for the next read (and
// the receive goes on for them while it has time left).
Received receiveText(Conn& conn, std::size_t cap, py::object& text, py::object& err) {
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(conn.pendingMutex);
    pending.swap(conn.pending);
  }
  auto keepPending = [&] {
    if (pending.empty()) return;
    std::lock_guard<std::mutex> lock(conn.pendingMutex);
    conn.pending.insert(0, pending);
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
  for (bool first = true;; first = false) {
    std::string got, recvErr;
    // the kept bytes count towards the size asked for
    std::size_t ask = cap == 0 ? 0 : (cap > pending.size() ? cap - pending.size() : 1);
    RecvStatus status = qor::nogil(
        [&] { return socknet::recvSome(conn.fd, ask, deadline, got, recvErr, first); });
    if (status == RecvStatus::Timeout) {
      keepPending();
      return Received::Timeout;
    }
    if (status == RecvStatus::Closed) return Received::Closed;
    if (status == RecvStatus::Error) {
      err = py::str(recvErr);
      return Received::Failed;
    }
    if (pending.empty())
      pending.swap(got);
    else
      pending += got;
    // CPython's all-ASCII fast path returns without setting `consumed`
    Py_ssize_t length = static_cast<Py_ssize_t>(pending.size()), consumed = -1;
    PyObject* decoded = PyUnicode_DecodeUTF8Stateful(pending.data(), length, "strict", &consumed);
    if (!decoded) {
      py::error_already_set e;
      err = errorText(e);
      return Received::Failed;
    }
    text = py::reinterpret_steal<py::object>(decoded);
    if (consumed < 0) consumed = length;
    pending.erase(0, static_cast<std::size_t>(consumed));
    if (consumed == 0) continue;  // only the start of a character so far
    keepPending();
    return Received::Text;
  }
}

}  // namespace

py::object SocketLink::read(py::handle self, py::object recvSize) {
  qor::checkArg(recvSize, Kind::Int, "recvSize");
  py::object size = recvSize;
  for (;;) {
    py::object text, err;
    Received outcome = Received::Failed;
    std::shared_ptr<Conn> conn = current();
    int overflow = 0;
    long long want = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (!conn) {
      err = py::str("Socket is None");
    } else if (want < 0 || overflow < 0) {
      err = py::str("negative buffersize in recv");
    } else {
      std::size_t cap = overflow > 0 || static_cast<unsigned long long>(want) > kRecvBufferCap
                            ? kRecvBufferCap
                            : static_cast<std::size_t>(want);
      outcome = receiveText(*conn, cap, text, err);
    }
    if (outcome == Received::Text) {
      host().logLog(text);
      return text;
    }
    if (outcome == Received::Timeout) {
      host().logLog("TCP/IP Read failed: Timeout.");
      return py::str("");
    }
    if (outcome == Received::Closed)
      logPrint(py::str("TCP/IP Read fail: No data received."));
    else
      logPrint(join({py::str("TCP/IP Read failed: "), err}));
    if (!reconnect(self)) {
      qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_DISCONNECTED", self);
      return py::none();
    }
    logPrint(py::str("TCP/IP 재연결 성공"));
    size = py::int_(kDefaultRecvSize);
  }
}

int SocketLink::gcTraverse(visitproc visit, void* arg) {
  Py_VISIT(eventCallback_.ptr());
  Py_VISIT(name.ptr());
  return 0;
}

void SocketLink::gcClear() {
  eventCallback_ = py::none();
  name = py::none();
}

}  // namespace qor::socklink
