// One MQTT client connection over TLS (libmosquitto), without Python.
//
// The library's callbacks only record what happened (under the client's
// own lock); whoever runs the network loop takes the records afterwards and
// does the work.  Calls other than loop() are safe from any thread.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace qor::brokerlink {

// What the network loop saw, in order.
struct Happening {
  enum Kind { Connected, Disconnected, Subscribed, Message };
  Kind kind;
  int code = 0;         // Connected: the broker's answer (0 accepted); Disconnected: reason
  std::string topic;    // Message
  std::string payload;  // Message
};

class Client {
 public:
  // Call once per process before the first client.
  static void initLibrary();

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connection attempt: TLS with the system's trusted authorities and
  // host-name verification, user name and password, then the network loop
  // runs in the calling thread until the broker has answered the connection
  // request (accepted or refused) or the attempt failed or timed out.  The
  // TLS handshake ends inside that loop, so a certificate that fails
  // verification fails the attempt.  False with `error` set on failure.
  // Blocking: call without the interpreter lock.
  bool open(const std::string& host, int port, const std::string& user,
            const std::string& password, std::chrono::milliseconds limit, std::string& error);

  // One pass of the network loop (at most timeoutMs waiting); false once the
  // connection has ended.  Blocking: call without the interpreter lock.
  bool loop(int timeoutMs);

  // Hands over what was recorded since the last call.
  std::deque<Happening> take();

  // True from the broker's acceptance until the connection ends.
  bool connected() const { return connected_.load(); }

  // Queue a publication (QoS 1, not retained); the library's result code.
  int publish(const std::string& topic, const std::string& payload);
  // Request one subscription with QoS 1; the library's result code.
  int subscribe(const std::string& topic);
  // Send the MQTT disconnect; the loop then closes the connection.
  void disconnect();

  // Set once the link has let this client go: nothing it receives or
  // answers reaches the link any more.
  std::atomic<bool> detached{false};
  // Set when the link closes the client itself: its end starts no
  // reconnection.
  std::atomic<bool> closing{false};

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onLog(mosquitto*, void* self, int level, const char* text);
  void record(Happening h);

  mosquitto* m_ = nullptr;
  std::mutex mutex_;  // guards the records and lastError_
  std::deque<Happening> happenings_;
  std::string lastError_;  // the library's last error line (TLS failures)
  std::atomic<bool> connected_{false};
  std::atomic<bool> answered_{false};  // the broker answered the connection request
  std::atomic<bool> ended_{false};     // the connection ended
};

}  // namespace qor::brokerlink
