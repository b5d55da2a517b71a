#include "brokerLink_link.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace qor::brokerlink {

using qor::Kind;

namespace {

constexpr int kAttemptLimit = 5;
constexpr double kAttemptPause = 2.0;                   // seconds after each failed attempt
constexpr std::chrono::milliseconds kAnswerLimit{10000};  // set-up and broker's answer
constexpr int kLoopWaitMs = 100;                        // one pass of the network loop
constexpr int kClosingPasses = 30;                      // passes to let a closed client go

// The text of the Python error being handled; an exit request goes on.
std::string errorText(py::error_already_set& e) {
  if (qor::isExitRequest(e)) throw e;
  return py::str(e.value());
}

}  // namespace

HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

BrokerLink::BrokerLink(py::object eventCallback)
    : eventCallback_(std::move(eventCallback)),
      addr_(py::none()),
      port_(py::none()),
      userId_(py::none()),
      userPW_(py::none()),
      topics_(py::none()) {}

BrokerLink::~BrokerLink() {
  if (auto client = client_.exchange(nullptr)) close(client);
  qor::logEndOfLife(host(), "BrokerLink instance is deleted.");
}

void BrokerLink::close(const std::shared_ptr<Client>& client) {
  client->closing = true;
  client->detached = true;
  client->disconnect();  // only queues the disconnect: the network loop sends it
}

bool BrokerLink::isCurrent(const std::shared_ptr<Client>& client) const {
  return client_.get() == client && !client->detached;
}

// ---------------------------------------------------------------- connect

void BrokerLink::connect(py::handle self, py::object addr, py::object port, py::object userId,
                         py::object userPW, py::object topics, unsigned closings) {
  qor::checkArg(addr, Kind::Str, "addr");
  qor::checkArg(port, Kind::Int, "port");
  qor::checkArg(userId, Kind::Str, "userId");
  qor::checkArg(userPW, Kind::Str, "userPW");
  qor::checkArg(topics, Kind::List, "topics");
  for (int n = 0; n < kAttemptLimit;) {
    if (closings_ != closings) return;
    addr_ = addr;
    port_ = port;
    userId_ = userId;
    userPW_ = userPW;
    topics_ = topics;
    std::string error;
    auto client = std::make_shared<Client>();
    // a link keeps one connection: one left from an earlier connect is closed
    if (auto earlier = client_.exchange(client)) close(earlier);
    std::string hostText, user, password;
    int overflow = 0;
    long portNum = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    if (!utf8Text(addr, hostText, true)) {
      error = "invalid host name";
    } else if (!utf8Text(userId, user, true) || !utf8Text(userPW, password, true)) {
      error = "invalid user name or password";
    } else if (overflow || portNum <= 0 || portNum > 65535) {
      // port 0 would make the library take the host as a local socket path
      error = "Invalid port number.";
    } else {
      bool opened = qor::nogil([&] {
        return client->open(hostText, static_cast<int>(portNum), user, password, kAnswerLimit,
                            error);
      });
      if (opened && closings_ != closings) {
        if (client_.resetIf(client)) close(client);
        return;
      }
      if (opened) {
        try {
          startNetwork(self, client);
          return;  // connected: nothing logged, no event
        } catch (py::error_already_set& e) {
          error = errorText(e);
        }
      }
    }
    if (client_.resetIf(client)) close(client);
    ++n;
    host().logPrint("MQTT 연결 실패 " + std::to_string(n) + "/" + std::to_string(kAttemptLimit) +
                    ": " + error);
    qor::sleepSeconds(kAttemptPause);
  }
  qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_FAILED_TO_CONNECT", self);
  client_.exchange(nullptr);
}

void BrokerLink::disconnect() {
  ++closings_;
  if (auto client = client_.exchange(nullptr)) close(client);
}

bool BrokerLink::isConnected() const {
  auto client = client_.get();
  return client && client->connected();
}

// ---------------------------------------------------------------- network thread

void BrokerLink::startNetwork(py::handle self, const std::shared_ptr<Client>& client) {
  py::object weak = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
  if (!weak) throw py::error_already_set();
  py::cpp_function target([client, weak]() { runNetwork(client, weak); });
  qor::startThread(target, py::tuple(), true, "BrokerLink");
}

void BrokerLink::runNetwork(const std::shared_ptr<Client>& client, py::handle weakLink) {
  // however the thread ends, a connection it leaves open is closed
  struct Closer {
    const std::shared_ptr<Client>& client;
    ~Closer() {
      if (!client->closing.exchange(true)) {
        client->detached = true;
        client->disconnect();
      }
    }
  } closer{client};
  int closingPasses = 0;
  for (;;) {
    bool open = qor::nogil([&] { return client->loop(kLoopWaitMs); });
    std::deque<Happening> happenings = client->take();
    py::object link = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(weakLink.ptr()));
    if (link.is_none()) {
      if (!client->closing) close(client);  // the link is gone: so is its connection
    } else if (!happenings.empty()) {
      link.cast<BrokerLink&>().dispatch(link, client, happenings);
    }
    link = py::object();
    if (!open) return;
    if (client->closing && ++closingPasses > kClosingPasses) return;
  }
}

void BrokerLink::dispatch(py::handle self, const std::shared_ptr<Client>& client,
                          std::deque<Happening>& happenings) {
  for (const Happening& h : happenings) {
    switch (h.kind) {
      case Happening::Connected:
        if (isCurrent(client)) onConnect(client, h.code);
        break;
      case Happening::Subscribed:
        if (isCurrent(client)) host().logPrint("MQTT Subscribed");
        break;
      case Happening::Message:
        if (!client->detached) onMessage(h);
        break;
      case Happening::Disconnected:
        if (!client->closing && isCurrent(client)) onDisconnect(self, client);
        break;
    }
  }
}

void BrokerLink::onConnect(const std::shared_ptr<Client>& client, int rc) {
  refusals_ = rc == 0 ? 0 : refusals_ + 1;
  // every stored topic, in list order, whatever the broker answered.  A
  // topic the library refuses is left out, and so is the empty topic, which
  // the library lets through but the broker answers by closing the
  // connection (a variable with no topic gives one: "[]" split on commas).
  py::object topics = topics_;
  if (!PyList_Check(topics.ptr())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(topics.ptr()); ++i) {
    py::object topic = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(topics.ptr(), i));
    std::string text;
    if (PyUnicode_Check(topic.ptr()) && utf8Text(topic, text, true) && !text.empty())
      client->subscribe(text);
  }
}

void BrokerLink::onDisconnect(py::handle self, const std::shared_ptr<Client>& client) {
  unsigned closings = closings_;
  client->detached = true;
  client_.resetIf(client);
  host().logPrint("BrokerLink disconnect B");
  if (refusals_ >= kRefusalLimit) {
    // the broker refuses every connection: no endless cycle
    refusals_ = 0;
    qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_FAILED_TO_CONNECT", self);
    return;
  }
  try {
    host().logPrint("MQTT 재연결 시도 1/1...");
    connect(self, addr_, port_, userId_, userPW_, topics_, closings);
    if (isConnected()) host().logPrint("MQTT 재연결 성공");
  } catch (py::error_already_set& e) {
    std::string text = errorText(e);
    host().logPrint("MQTT 재연결 실패: " + text);
    qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_DISCONNECTED", self);
  }
}

void BrokerLink::onMessage(const Happening& h) {
  try {
    py::object strToJson = host().cls("hulutils.commonKit", "CommonKit").attr("strToJson");
    py::object message = messageOf(strToJson, h.topic, h.payload);
    if (!message) return;
    py::object copy = deepCopy(message);
    store_.keep(std::move(message), std::move(copy));
  } catch (py::error_already_set& e) {
    if (qor::isExitRequest(e)) throw;
    // one bad message must not end the network thread
    qor::reportUnraisable(e, py::str("BrokerLink message handler"));
  }
}

// ---------------------------------------------------------------- write

bool BrokerLink::write(py::object topic, py::object msg) {
  qor::checkArg(topic, Kind::Str, "topic");
  std::string payload, topicText;
  if (!payloadOf(msg, payload)) return false;
  auto client = client_.get();
  if (!client) return false;
  if (!utf8Text(topic, topicText, true) || payload.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  int rc = qor::nogil([&] { return client->publish(topicText, payload); });
  // not connected (yet): the library keeps the message for the connection
  return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN;
}

// ---------------------------------------------------------------- gc

int BrokerLink::gcTraverse(visitproc visit, void* arg) {
  Py_VISIT(eventCallback_.ptr());
  Py_VISIT(topics_.ptr());
  return store_.gcTraverse(visit, arg);
}

void BrokerLink::gcClear() {
  eventCallback_ = py::none();
  topics_ = py::none();
  store_.gcClear();
}

}  // namespace qor::brokerlink
