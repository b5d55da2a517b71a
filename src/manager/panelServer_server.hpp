// PanelServer: the TCP server of the programming and monitoring client.
//
// One server thread at a time (a Python threading thread, not a daemon)
// listens, accepts one client at a time, puts every JSON object the client
// sends on the host's main queue and goes back to accepting when the client
// leaves.  A reopening (openServer while the thread lives, a failed send) is
// handed to the living thread, which starts over on the new listening socket.
//
// The sockets, the running flag and the thread's life are guarded by one
// small mutex that is never held while calling Python; the Python members
// are touched with the GIL held only.
#pragma once

#include "panelServer_net.hpp"

#include <qor_support.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qor::panel {

namespace py = pybind11;

HostRef& host();

// Class-level settings (read and written with the GIL held).
struct Settings {
  py::object bindAddress;     // text: openServer's default address
  py::object bindPort;        // int: openServer's default port
  py::object allowedClients;  // tuple of texts: "a.b.c.d" or "a.b.c.d/len"
  std::vector<AddressRule> rules;
  py::object maxAnnouncedSize;  // int: bytes of one announced text at most
  std::size_t maxAnnounced = 0;
};
Settings& settings();
// Called once from the module's init.
void initServer();

class PanelServer {
 public:
  explicit PanelServer(py::object mainQueue);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  void openServer(py::handle self, py::object ip, py::object port);
  void closeServer() { closeSockets(true); }
  bool isConnected();
  void writeCommData(py::handle self, py::object jsonData);
  // The server body run in the calling thread (openServer's thread runs
  // threadBody); refused while a server thread runs.
  void communicationThreadHandler(py::object ip, py::object port);
  void threadBody(py::object ip, py::object port);

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

 private:
  enum class Next { Accepted, ClientLeft, Reopen, End };

  void serve(py::object ip, py::object port);
  Next serveOn(py::handle ip, py::handle port);
  Next acceptLoop(std::shared_ptr<Sock>& client);
  Next receiveLoop(const std::shared_ptr<Sock>& client);
  // Reopen or End once a reopening, closeServer or a new client has taken
  // the server away from this client; Accepted while it still serves it.
  Next served(const std::shared_ptr<Sock>& client);
  void dropClient(const std::shared_ptr<Sock>& client);
  void errorPath(const std::string& description);
  void put(const char* idName, py::handle data);
  void startOrReopen(py::handle self, py::object ip, py::object port);
  // The whole frame on the client socket within the send time-out; one
  // frame at a time.  False with err set on failure, the connection then
  // shut down (a cut frame is the last thing on it).
  bool sendFrame(Sock& client, const char* bytes, std::size_t size, std::string& err);
  void closeSockets(bool cancelReopen);

  std::mutex m_;
  std::shared_ptr<Sock> listen_;
  std::shared_ptr<Sock> client_;
  bool running_ = false;      // a client is served
  bool reopen_ = false;       // the living thread is to start over
  bool threadAlive_ = false;  // a server thread runs

  std::mutex sendMutex_;  // one frame at a time on the client socket

  py::object mainQueue_;
  py::object thread_;  // the server thread last started
  py::object openedIp_;
  py::object openedPort_;
};

}  // namespace qor::panel
