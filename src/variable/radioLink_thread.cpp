// RadioLink's link thread: connection, notifications, the write loop,
// reconnection runs and the end sequence.
//
// The thread holds the interpreter lock while it reads flags, logs and fires
// events, and releases it around every BLE call and pause; the stack and its
// clients are used by this thread only.
#include "radioLink_link.hpp"

#include <exception>

namespace qor::radio {

namespace {

constexpr double kConnectTimeout = 5.0;    // seconds, connect loop
constexpr double kReconnectTimeout = 10.0; // seconds, reconnection
constexpr double kPass = 0.1;              // write loop pause
constexpr double kRetryPause = 1.0;        // after a failed reconnection attempt
constexpr int kLastAttempt = 5;            // attempts 0..5

// UTF-8 of a text; a text that cannot be encoded fails like the stack does.
std::string bleText(py::handle text) {
  std::string out;
  if (!utf8Text(text, out)) throw BleError("text cannot be encoded");
  return out;
}

py::str boolText(bool on) { return py::str(on ? "True" : "False"); }

py::str concat(std::initializer_list<py::handle> parts) {
  py::list texts;
  for (py::handle p : parts) texts.append(py::str(p));
  return py::str("").attr("join")(texts);
}

// An ordinary failure, as against a cancellation, interrupt or exit request.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace

// One run of the link thread: the stack, the client and the characteristic
// it works with.
class LinkRun {
 public:
  LinkRun(RadioLink& link, py::handle self, py::object mac, py::object characteristic)
      : link_(link), self_(self), mac_(std::move(mac)), characteristic_(std::move(characteristic)),
        stack_(makeBluezStack()),
        mainThread_(py::module_::import("threading").attr("main_thread")()) {}

  ~LinkRun() {
    // D-Bus resources go without the interpreter lock: closing may flush.
    qor::nogil([&] {
      client_.reset();
      stack_.reset();
    });
  }

  void handler();
  void dropClient() { setClient(nullptr); }

 private:
  // The program runs and the interpreter is not on its way out (an exit
  // never waits for this thread for good).
  bool keepGoing() {
    if (!host().running()) return false;
    return mainThread_.attr("is_alive")().cast<bool>();
  }
  bool callbackSet() const { return !link_.eventCallback_.is_none(); }
  void log(py::handle text) { host().logPrint(text); }
  void log(const char* text) { host().logPrint(py::str(text)); }
  py::str connectedText() { return boolText(client_ && client_->isConnected()); }

  void setClient(std::unique_ptr<BleClient> client) {
    link_.setClient(client ? client->state() : nullptr);
    std::unique_ptr<BleClient> old = std::move(client_);
    client_ = std::move(client);
    qor::nogil([&] { old.reset(); });
  }
  void newClient(double timeout) {
    std::string canonical;
    if (!canonicalUuid(bleText(characteristic_), canonical))
      throw BleError("badly formed hexadecimal UUID string");
    uuid_ = canonical;
    std::string address = bleText(mac_);
    setClient(qor::nogil([&] { return stack_->makeClient(address, timeout); }));
  }
  void startNotify() {
    RadioLink* link = &link_;
    qor::nogil([&] {
      client_->startNotify(uuid_, [link](std::string value) { link->keepReceived(std::move(value)); });
    });
  }
  void pause(double seconds) {
    qor::nogil([&] { stack_->pause(seconds); });
  }

  void disconnect();
  void connectAttempt();
  void reconnect();
  void writePass();
  void loops();
  void leave(const char* what, bool isOrdinary);

  RadioLink& link_;
  py::handle self_;
  py::object mac_, characteristic_;
  std::unique_ptr<BleStack> stack_;
  std::unique_ptr<BleClient> client_;
  std::string uuid_;  // the characteristic, canonical
  py::object mainThread_;
};

void LinkRun::disconnect() {
  if (client_) {
    qor::nogil([&] { client_->disconnect(); });
    setClient(nullptr);
  }
  link_.isConnected_ = false;
}

void LinkRun::connectAttempt() {
  newClient(kConnectTimeout);
  qor::nogil([&] { client_->connect(); });
  startNotify();
  link_.isConnected_ = true;
  log(concat({py::str("BLE Connected!!! : "), connectedText(), py::str(" "), mac_}));
}

void LinkRun::reconnect() {
  disconnect();
  bool done = false;
  for (int i = 0; i <= kLastAttempt; ++i) {
    if (!keepGoing()) return;  // stopped: no report
    try {
      if (!client_) newClient(kReconnectTimeout);
      log(concat({py::str("재연결 시도 중..."), py::int_(i), py::str(".."), connectedText(),
                  py::str(" "), mac_}));
      if (!client_->isConnected()) {
        qor::nogil([&] { client_->connect(); });
        log(concat({py::str("재연결 성공..."), connectedText(), py::str(" "), mac_}));
      }
      if (client_->isConnected()) {
        startNotify();
        link_.isConnected_ = true;
        log(concat({py::str("재연결 되었습니다. "), mac_}));
        done = true;
      }
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      log("재연결 실패. 1초 후 재시도...");
      pause(kRetryPause);
    } catch (const BleError&) {
      log("재연결 실패. 1초 후 재시도...");
      pause(kRetryPause);
    }
    if (done) return;
  }
  log("재연결 실패... 프로그램 종료...");
  if (callbackSet())  // made even when the program stopped meanwhile
    link_.eventCallback_(host().event("COMM_VAR_FAILED_TO_CONNECT"), self_);
}

void LinkRun::writePass() {
  py::object packet;
  std::uint64_t put = 0;
  if (link_.takePending(packet, put)) {
    if (client_ && !client_->isConnected()) {
      link_.reportDisconnected(self_, "blecomm");
    } else {
      std::string bytes;
      bool decoded = false;
      try {
        decoded = decodeHex(bleText(packet), bytes);
      } catch (const BleError&) {
      }
      if (!decoded) {
        // A text that is no packet would fail on every pass: it goes.
        log(concat({py::str("BLE write packet dropped (not hexadecimal) : "), packet}));
        link_.dropPending(put);
      } else {
        bool sent = false;
        try {
          if (!client_) throw BleError("no client");
          qor::nogil([&] { client_->writeWithResponse(uuid_, bytes); });
          sent = true;
        } catch (const BleError&) {
        }
        if (sent)
          link_.sent(packet, put);
        else
          reconnect();
      }
    }
  }
  pause(kPass);
}

void LinkRun::loops() {
  while (!link_.isConnected_ && keepGoing()) {
    bool ok = false;
    try {
      connectAttempt();
      ok = true;
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
    } catch (const BleError&) {
    }
    if (!ok) reconnect();
  }
  while (keepGoing()) writePass();
}

// Handling of a failure that left the loops.
void LinkRun::leave(const char* what, bool isOrdinary) {
  if (!isOrdinary) {
    log("except???");
    return;
  }
  if (host().running() && callbackSet()) {
    log(concat({py::str("blecomm_E : "), py::str(what), py::str(" // "), connectedText()}));
    reconnect();
  }
  log("except?");
}

void LinkRun::handler() {
  disconnect();
  try {
    try {
      loops();
    } catch (py::error_already_set& e) {
      std::string what = py::str(e.value());
      bool isOrdinary = ordinary(e);
      leave(what.c_str(), isOrdinary);
    } catch (const BleError& e) {
      leave(e.what(), true);
    }
  } catch (...) {
    log("finally~");
    throw;
  }
  log("finally~");
  if (!client_) throw BleError("no client");
  qor::nogil([&] { client_->stopNotify(uuid_); });
  disconnect();
}

void RadioLink::runLinkThread(py::handle self, py::object macAddr, py::object serviceUUID,
                              py::object characteristicUUID, py::object descriptorUUID) {
  qor::checkArg(macAddr, qor::Kind::Str, "macAddr");
  qor::checkArg(serviceUUID, qor::Kind::Str, "serviceUUID");
  qor::checkArg(characteristicUUID, qor::Kind::Str, "characteristicUUID");
  qor::checkArg(descriptorUUID, qor::Kind::Str, "descriptorUUID");
  LinkRun run(*this, self, std::move(macAddr), std::move(characteristicUUID));
  bool failed = false;
  try {
    run.handler();
  } catch (py::error_already_set&) {
    failed = true;
  } catch (const BleError&) {
    failed = true;
  }
  if (failed) {
    // a failure of the callback itself ends the thread here
    qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_FAILED_TO_CONNECT", self);
    run.dropClient();
  }
  host().logPrint(std::string("============ __bleCommunicationThreadHandler terminated..."));
}

}  // namespace qor::radio
