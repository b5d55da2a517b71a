#include "panelServer_server.hpp"

#include "panelServer_frame.hpp"
#include "qor_socknet.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <utility>

namespace qor::panel {

using qor::Kind;
using socknet::Clock;
using socknet::RecvStatus;

namespace {

const char* const kEndLine = "============ communicationThreadHandler terminated...";
const char* const kReopenLine = "클라이언트와 연결 분리 -> 서버 다시 오픈";

// A failure of the server thread with its description (the error path).
struct Failure {
  std::string text;
};

// The thread's target: (self, ip, port) -> self.threadBody(ip, port); made
// at module init and leaked.
PyObject* g_threadFn = nullptr;

// "('a.b.c.d', port)": the client's address as a pair.
std::string pairText(const Peer& peer) {
  return "('" + peer.address + "', " + std::to_string(peer.port) + ")";
}

// The description of a Python error for the error path; errors that are no
// Exception (the exit request, an interrupt) go on.
std::string describe(py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) throw;
  return py::str(e.value());
}

// A client that closes its socket with frames still unread resets the
// connection: it has left, as with an orderly close.
bool resetByPeer(const std::string& err) { return err == socknet::errnoText(ECONNRESET); }

[[noreturn]] void notAnObject(py::handle value) {
  throw Failure{std::string("Expected a JSON object, got ") + qor::typeName(value)};
}

// The error object of a failed send, as the socket layer raises it.
py::object sendError(const std::string& err) {
  py::module_ builtins = py::module_::import("builtins");
  if (err == "timed out") return builtins.attr("TimeoutError")(err);
  int code = 0;
  if (err.rfind("[Errno ", 0) == 0) code = std::atoi(err.c_str() + 7);
  if (code == 0) return builtins.attr("OSError")(err);
  return builtins.attr("OSError")(code, std::strerror(code));  // the errno's subclass
}

}  // namespace

HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

Settings& settings() {
  static Settings* s = new Settings();  // holds Python objects: never destroyed
  return *s;
}

void initServer() {
  initJson();
  Settings& s = settings();
  if (!s.bindAddress) {
    s.bindAddress = py::str("0.0.0.0");
    s.bindPort = py::int_(200);
    s.allowedClients = py::make_tuple("127.0.0.0/8");
    AddressRule loopback;
    parseAddressRule("127.0.0.0/8", loopback);
    s.rules = {loopback};
    s.maxAnnounced = std::size_t{64} << 20;
    s.maxAnnouncedSize = py::int_(s.maxAnnounced);
  }
  if (!g_threadFn) {
    py::cpp_function fn([](py::object self, py::object ip, py::object port) {
      self.cast<PanelServer&>().threadBody(std::move(ip), std::move(port));
    });
    g_threadFn = fn.release().ptr();
  }
}

PanelServer::PanelServer(py::object mainQueue)
    : mainQueue_(std::move(mainQueue)), thread_(py::none()), openedIp_(py::none()),
      openedPort_(py::none()) {}

PanelServer::~PanelServer() {
  closeServer();
  if (qor::finalizing()) return;  // the host's log is gone by then
  try {
    host().logPrint(std::string("PanelServer instance is deleted."));
    host().logLog(std::string("#### END ####"));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("PanelServer.__del__");
  }
}

int PanelServer::gcTraverse(visitproc visit, void* arg) {
  for (PyObject* o : {mainQueue_.ptr(), thread_.ptr(), openedIp_.ptr(), openedPort_.ptr()})
    Py_VISIT(o);
  return 0;
}

void PanelServer::gcClear() {
  mainQueue_ = py::object();
  thread_ = py::object();
  openedIp_ = py::object();
  openedPort_ = py::object();
}

// ---------------------------------------------------------------- host calls

void PanelServer::openServer(py::handle self, py::object ip, py::object port) {
  if (qor::isMissing(ip)) ip = settings().bindAddress;
  if (qor::isMissing(port)) port = settings().bindPort;
  qor::checkArg(ip, Kind::Str, "ip");
  qor::checkArg(port, Kind::Int, "port");
  startOrReopen(self, std::move(ip), std::move(port));
}

void PanelServer::startOrReopen(py::handle self, py::object ip, py::object port) {
  openedIp_ = ip;
  openedPort_ = port;
  std::shared_ptr<Sock> listening, client;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (threadAlive_) {
      // the living thread drops its client and starts over on (ip, port)
      reopen_ = true;
      running_ = false;
      listening = listen_;
      client = std::move(client_);
    } else {
      threadAlive_ = true;
      start = true;
    }
  }
  if (listening) listening->shutdown();  // wakes the thread's wait
  if (client) client->shutdown();
  if (!start) return;
  try {
    thread_ = qor::startThread(py::reinterpret_borrow<py::object>(g_threadFn),
                               py::make_tuple(self, ip, port), false, "PanelServer");
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_);
    threadAlive_ = false;
    throw;
  }
}

void PanelServer::closeSockets(bool cancelReopen) {
  std::shared_ptr<Sock> listening, client;
  {
    std::lock_guard<std::mutex> lock(m_);
    running_ = false;
    if (cancelReopen) reopen_ = false;
    listening = std::move(listen_);
    client = std::move(client_);
  }
  // closed once the thread's wait on them (woken here) lets go
  if (listening) listening->shutdown();
  if (client) client->shutdown();
}

bool PanelServer::isConnected() {
  std::lock_guard<std::mutex> lock(m_);
  return running_ && client_ != nullptr;
}

void PanelServer::writeCommData(py::handle self, py::object jsonData) {
  qor::checkArg(jsonData, Kind::Dict, "jsonData");
  std::shared_ptr<Sock> client;
  {
    std::lock_guard<std::mutex> lock(m_);
    client = client_;
  }
  if (!client) return;
  py::object error;
  try {
    py::object markers = host().cls("const.zanCommKeyword", "ZANCommKeyword");
    py::object frame = py::object(markers.attr("HUL_STR")) + dumpJson(jsonData) +
                       py::object(markers.attr("HUL_END"));
    if (!PyUnicode_Check(frame.ptr())) throw py::type_error("the frame markers must be texts");
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(frame.ptr(), &size);  // kept by frame
    if (!bytes) throw py::error_already_set();
    std::string err;
    if (!sendFrame(*client, bytes, static_cast<std::size_t>(size), err))
      error = sendError(err);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    error = e.value();
  }
  if (!error) return;
  host().logPrint(error);
  host().logPrint(std::string(kReopenLine));
  // the dead client goes; the server reopens where it was opened
  dropClient(client);
  py::object ip = openedIp_ ? openedIp_ : settings().bindAddress;
  py::object port = openedPort_ ? openedPort_ : settings().bindPort;
  startOrReopen(self, std::move(ip), std::move(port));
}

bool PanelServer::sendFrame(Sock& client, const char* bytes, std::size_t size, std::string& err) {
  // A failed send may have cut its frame: the connection is shut down before
  // the send lock goes, so a writer waiting for the lock finds it broken and
  // sends nothing after the cut.
  //
  // A frame that fits in the socket's send buffer goes out in one
  // non-blocking call made with the GIL held: no hand-over of the GIL to
  // other threads and back for each frame.
  std::unique_lock<std::mutex> lock(sendMutex_, std::try_to_lock);
  std::size_t done = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
  if (lock.owns_lock()) {
    ssize_t n = ::send(client.fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done = static_cast<std::size_t>(n);
      if (done == size) return true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err = socknet::errnoText(errno);
      client.shutdown();
      return false;
    }
  }
  // the rest (or another writer's frame first) with the GIL released
  return qor::nogil([&] {
    if (!lock.owns_lock()) {
      lock.lock();
      deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    }
    bool sent = socknet::sendAll(client.fd, bytes + done, size - done, deadline, err);
    if (!sent) client.shutdown();
    lock.unlock();  // before the GIL is taken back
    return sent;
  });
}

void PanelServer::communicationThreadHandler(py::object ip, py::object port) {
  qor::checkArg(ip, Kind::Str, "ip");
  qor::checkArg(port, Kind::Int, "port");
  {
    std::lock_guard<std::mutex> lock(m_);
    if (threadAlive_) throw std::runtime_error("the server thread is already running");
    threadAlive_ = true;
  }
  openedIp_ = ip;
  openedPort_ = port;
  serve(std::move(ip), std::move(port));
}

void PanelServer::threadBody(py::object ip, py::object port) {
  serve(std::move(ip), std::move(port));
}

// ---------------------------------------------------------------- server thread

void PanelServer::serve(py::object ip, py::object port) {
  auto finish = [this] {
    {
      std::lock_guard<std::mutex> lock(m_);
      threadAlive_ = false;
    }
    host().logPrint(std::string(kEndLine));
  };
  try {
    for (;;) {
      try {
        serveOn(ip, port);
      } catch (Failure& f) {
        errorPath(f.text);
      } catch (py::error_already_set& e) {
        errorPath(describe(e));
      } catch (std::exception& e) {
        errorPath(e.what());
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        if (!reopen_) {
          threadAlive_ = false;
          break;
        }
        reopen_ = false;
      }
      ip = openedIp_;
      port = openedPort_;
    }
  } catch (...) {
    // an exit request or a failure of the error path itself: the final line,
    // then out of the thread
    try {
      finish();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("PanelServer server thread");
    }
    throw;
  }
  host().logPrint(std::string(kEndLine));
}

void PanelServer::errorPath(const std::string& description) {
  host().logPrint("Error : " + description);
  closeSockets(false);
  put("CLOSED_ZAN_SERVER", py::handle());
}

void PanelServer::put(const char* idName, py::handle data) {
  py::object cls = host().cls("data.mailSlip", "MailSlip");
  py::object slip = data ? cls(cls.attr(idName), data) : cls(cls.attr(idName));
  if (!mainQueue_) throw py::value_error("the main queue is gone");
  mainQueue_.attr("put")(slip);
}

PanelServer::Next PanelServer::serveOn(py::handle ip, py::handle port) {
  std::string err;
  int fd = createStreamSocket(err);
  if (fd < 0) throw Failure{err};
  auto listening = std::make_shared<Sock>(fd);
  std::shared_ptr<Sock> before;
  {
    std::lock_guard<std::mutex> lock(m_);
    before = std::exchange(listen_, listening);
  }
  before.reset();  // the earlier listening socket closes here
  std::string ipText = utf8(ip);
  if (ipText.find('\0') != std::string::npos) throw Failure{"embedded null character"};
  int overflow = 0;
  long portNum = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
  if (portNum == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || portNum < 0 || portNum > 65535) throw Failure{"bind(): port must be 0-65535."};
  bool ok = qor::nogil([&] { return bindAndListen(fd, ipText, static_cast<int>(portNum), err); });
  if (!ok) throw Failure{err};
  host().logPrint("Server opened on " + ipText + ":" + std::to_string(portNum));
  for (;;) {
    std::shared_ptr<Sock> client;
    Next next = acceptLoop(client);
    if (next == Next::Accepted) next = receiveLoop(client);
    if (next != Next::ClientLeft) return next;
  }
}

PanelServer::Next PanelServer::acceptLoop(std::shared_ptr<Sock>& client) {
  for (;;) {
    std::shared_ptr<Sock> listening;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (reopen_) return Next::Reopen;
      listening = listen_;
    }
    if (!listening) throw Failure{"the listening socket is closed"};
    if (host().flagIsTrue("isTerminatedFOBProcess")) {
      std::lock_guard<std::mutex> lock(m_);
      running_ = false;
      return Next::End;
    }
    int fd = -1;
    Peer peer;
    std::string err;
    AcceptStatus st = qor::nogil([&] { return acceptClient(listening->fd, kTimeoutMs, fd, peer, err); });
    if (st == AcceptStatus::Timeout) continue;
    if (st == AcceptStatus::Error) {
      std::lock_guard<std::mutex> lock(m_);
      if (reopen_) return Next::Reopen;
      throw Failure{err};
    }
    auto accepted = std::make_shared<Sock>(fd);
    if (!addressAllowed(peer.addr, settings().rules)) {
      accepted.reset();  // closed before anything is read
      host().logPrint("Connection refused with " + pairText(peer) +
                      ": not an accepted client address");
      continue;
    }
    std::shared_ptr<Sock> stale;
    {
      std::lock_guard<std::mutex> lock(m_);
      // closed or reopened meanwhile: the next pass tells which
      if (reopen_ || listen_ != listening) continue;
      stale = std::exchange(client_, accepted);
    }
    stale.reset();
    host().logPrint("Connection success with " + pairText(peer));
    {
      std::lock_guard<std::mutex> lock(m_);
      if (client_ == accepted) running_ = true;
    }
    client = std::move(accepted);
    return Next::Accepted;
  }
}

PanelServer::Next PanelServer::served(const std::shared_ptr<Sock>& client) {
  std::lock_guard<std::mutex> lock(m_);
  if (reopen_) return Next::Reopen;
  if (!running_ || client_ != client) return Next::End;
  return Next::Accepted;
}

void PanelServer::dropClient(const std::shared_ptr<Sock>& client) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (client_ == client) {
      client_.reset();
      running_ = false;
    }
  }
  client->shutdown();  // closed when the last holder lets go
}

PanelServer::Next PanelServer::receiveLoop(const std::shared_ptr<Sock>& client) {
  const int fd = client->fd;
  for (;;) {
    Next state = served(client);
    if (state != Next::Accepted) return state;
    std::string data, err;
    RecvStatus st = qor::nogil([&] {
      auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
      return socknet::recvSome(fd, kMaxRead, deadline, data, err);
    });
    state = served(client);
    if (state != Next::Accepted) return state;
    if (st == RecvStatus::Timeout) continue;
    if (st == RecvStatus::Error && !resetByPeer(err)) throw Failure{err};
    if (st != RecvStatus::Data) {
      dropClient(client);
      return Next::ClientLeft;
    }
    py::object obj = parseJsonText(data);
    if (!PyDict_Check(obj.ptr())) notAnObject(obj);

    PyObject* kind = PyDict_GetItemString(obj.ptr(), "data");
    int isAnnouncement = kind ? PyObject_RichCompareBool(kind, py::str("json").ptr(), Py_EQ) : 0;
    if (isAnnouncement < 0) throw py::error_already_set();
    if (isAnnouncement) {
      PyObject* given = PyDict_GetItemString(obj.ptr(), "length");
      if (!given) throw Failure{"announcement without a length"};
      PyObject* n = PyNumber_Long(given);
      if (!n) throw py::error_already_set();
      py::object length = py::reinterpret_steal<py::object>(n);
      const std::size_t cap = settings().maxAnnounced;
      if (length > py::int_(cap))
        throw Failure{"announced length " + std::string(py::str(length)) +
                      " exceeds the limit of " + std::to_string(cap) + " bytes"};
      int overflow = 0;
      long long chars = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
      if (overflow) chars = 0;  // below any length
      Gathered g = qor::nogil([&] {
        return gatherText(fd, chars, cap, [&] { return served(client) != Next::Accepted; });
      });
      switch (g.end) {
        case GatherEnd::Complete: {
          py::str decoded = decodeText(g.text);
          std::string().swap(g.text);  // the bytes go before the text is parsed
          py::object text = parseJson(decoded);
          decoded = py::str();
          if (text.is_none()) continue;  // null: nothing for the host
          if (!PyDict_Check(text.ptr())) notAnObject(text);
          obj = std::move(text);
          break;
        }
        case GatherEnd::Timeout:
          break;  // the announcement itself goes to the host
        case GatherEnd::Error:
          if (!resetByPeer(g.err)) throw Failure{g.err};
          [[fallthrough]];
        case GatherEnd::Closed:
          dropClient(client);
          return Next::ClientLeft;
        case GatherEnd::Stopped: {
          Next now = served(client);
          return now == Next::Accepted ? Next::End : now;
        }
        case GatherEnd::BadText:
          parseJsonText(g.badRead);  // raises the decoder's error
          throw Failure{"invalid UTF-8"};
        case GatherEnd::TooLarge:
          throw Failure{"announced text exceeds the limit of " + std::to_string(cap) + " bytes"};
      }
    }
    put("RECEIVE_ZAN_DATA", obj);
  }
}

}  // namespace qor::panel
