#include "brokerLink_client.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qor::brokerlink {

namespace {
constexpr int kKeepAliveSeconds = 60;  // the usual client default
constexpr std::chrono::seconds kExitWait{3};  // for calls under way at process exit

// The process's exit runs OpenSSL's own exit handler, which frees what a
// network thread still inside the library (a TLS set-up or read) is using.
// Calls that reach OpenSSL go through this gate: the exit handler closes it,
// waits a bounded time for the calls under way, and a thread that comes to
// it afterwards waits there for good (its process is ending).
class ExitGate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(m_);
    while (closed_) cv_.wait(lock);
    ++inside_;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(m_);
    if (--inside_ == 0) cv_.notify_all();
  }
  void close() {
    std::unique_lock<std::mutex> lock(m_);
    closed_ = true;
    cv_.wait_for(lock, kExitWait, [this] { return inside_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inside_ = 0;
};

ExitGate& gate() {
  static ExitGate* g = new ExitGate();  // used by exit handlers: never destroyed
  return *g;
}

struct Inside {
  Inside() { gate().enter(); }
  ~Inside() { gate().leave(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// OpenSSL made ready now, asking it to leave out its exit handler (this
// holds when nothing in the process has started it yet), so that an exit
// handler registered afterwards runs before its own.  Looked up in the
// OpenSSL the client library has loaded; absent, nothing is done.
void startOpenSsl() {
  constexpr std::uint64_t kNoAtExit = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
  using Init = int (*)(std::uint64_t, const void*);
  for (const char* lib : {"libcrypto.so.3", "libssl.so.3"}) {
    void* handle = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) continue;
    const char* fn = lib[3] == 'c' ? "OPENSSL_init_crypto" : "OPENSSL_init_ssl";
    if (auto init = reinterpret_cast<Init>(dlsym(handle, fn))) init(kNoAtExit, nullptr);
    dlclose(handle);
  }
}
}  // namespace

void Client::initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    startOpenSsl();
    std::atexit([] { gate().close(); });
  });
}

Client::Client() {
  m_ = mosquitto_new(nullptr, true, this);
  if (!m_) return;
  // our own thread runs the loop: other threads' calls only queue packets
  mosquitto_threaded_set(m_, true);
  mosquitto_connect_callback_set(m_, &Client::onConnect);
  mosquitto_disconnect_callback_set(m_, &Client::onDisconnect);
  mosquitto_subscribe_callback_set(m_, &Client::onSubscribe);
  mosquitto_message_callback_set(m_, &Client::onMessage);
  mosquitto_log_callback_set(m_, &Client::onLog);
}

Client::~Client() {
  Inside inside;
  if (m_) mosquitto_destroy(m_);
}

void Client::record(Happening h) {
  std::lock_guard<std::mutex> lock(mutex_);
  happenings_.push_back(std::move(h));
}

void Client::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  if (rc == 0) c->connected_ = true;
  c->answered_ = true;
  c->record({Happening::Connected, rc, {}, {}});
}

void Client::onDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  c->connected_ = false;
  if (c->ended_.exchange(true)) return;  // one end per connection
  c->record({Happening::Disconnected, rc, {}, {}});
}

void Client::onSubscribe(mosquitto*, void* self, int mid, int, const int*) {
  static_cast<Client*>(self)->record({Happening::Subscribed, mid, {}, {}});
}

void Client::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<Client*>(self);
  if (c->detached) return;
  Happening h{Happening::Message, 0, msg->topic ? msg->topic : "", {}};
  if (msg->payloadlen > 0)
    h.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  c->record(std::move(h));
}

void Client::onLog(mosquitto*, void* self, int level, const char* text) {
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  auto* c = static_cast<Client*>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->lastError_ = text;
}

bool Client::open(const std::string& host, int port, const std::string& user,
                  const std::string& password, std::chrono::milliseconds limit,
                  std::string& error) {
  if (!m_) {
    error = std::strerror(errno ? errno : ENOMEM);
    return false;
  }
  // TLS: the system's trusted authorities (OpenSSL's default paths, which
  // honour SSL_CERT_FILE / SSL_CERT_DIR); the peer's certificate and host
  // name are always verified.
  int rc = mosquitto_int_option(m_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    error = mosquitto_strerror(rc);
    return false;
  }
  errno = 0;
  {
    Inside inside;
    rc = mosquitto_connect(m_, host.c_str(), port, kKeepAliveSeconds);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    // MOSQ_ERR_ERRNO's text is errno's; read before anything else runs
    error = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastError_.empty()) error += ": " + lastError_;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      Inside inside;
      rc = mosquitto_loop(m_, 100, 1);
    }
    if (answered_) return true;  // accepted or refused: the broker has answered
    if (rc != MOSQ_ERR_SUCCESS || ended_) {
      int saved = errno;
      error = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(saved)) : mosquitto_strerror(rc);
      if (rc == MOSQ_ERR_SUCCESS) error = "The connection was lost.";
      std::lock_guard<std::mutex> lock(mutex_);
      if (!lastError_.empty()) error += ": " + lastError_;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "timed out waiting for the broker's answer";
      return false;
    }
  }
}

bool Client::loop(int timeoutMs) {
  if (ended_) return false;
  int rc;
  {
    Inside inside;
    rc = mosquitto_loop(m_, timeoutMs, 1);
  }
  if (rc != MOSQ_ERR_SUCCESS && !ended_) {
    // an end the library did not report through its callback
    connected_ = false;
    ended_ = true;
    record({Happening::Disconnected, rc, {}, {}});
  }
  return !ended_;
}

std::deque<Happening> Client::take() {
  std::deque<Happening> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(happenings_);
  return out;
}

int Client::publish(const std::string& topic, const std::string& payload) {
  return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false);
}

int Client::subscribe(const std::string& topic) {
  return mosquitto_subscribe(m_, nullptr, topic.c_str(), 1);
}

void Client::disconnect() {
  if (m_) mosquitto_disconnect(m_);
}

}  // namespace qor::brokerlink
