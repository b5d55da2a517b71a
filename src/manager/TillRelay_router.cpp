// TillRelay: the message router and the printer-event thread.
#include "TillRelay_relay.hpp"

namespace qor::till {

namespace {
// The pause follows every pass, whether or not a packet was read.
constexpr double kPassPause = 0.05;    // router and printer-event passes
}  // namespace

void TillRelay::routerThread() {
  while (active()) {
    // The link is read again on each pass, because a later start replaces oxaComm_.
    py::object link = oxaComm_;
    py::object msg = link.attr("readFirstPacket")();
    if (!msg.is_none()) {
      py::object topic = msg.attr("get")("topic", "");
      // The server topic is built on each pass from the current store id, for example
      // TOPIC_OXA_SERVER + "/7" for store 7.
      py::object serverTopic = oxaKey("TOPIC_OXA_SERVER") + py::str("/") + py::str(storeId_);
      // Each packet goes to at most one queue; serving packets are queued only while the serving
      // switch is on.
      if (equal(topic, serverTopic))
        serverQueue_.put(std::move(msg));
      else if (equal(topic, oxaKey("TOPIC_MBRUSH_PRINTER")))
        printerQueue_.put(std::move(msg));
      else if (equal(topic, oxaKey("TOPIC_SERV_PIM")) && useServing_)
        servingQueue_.put(std::move(msg));
      // anything else is dropped
    }
    qor::sleepSeconds(kPassPause);
  }
  // After the loop, all three queues are emptied so no old message waits for a later start.
  serverQueue_.clear();
  printerQueue_.clear();
  servingQueue_.clear();
  host().logPrint(std::string("============ _oxaCommunicationThreadHandler terminated..."));
}

void TillRelay::printerThread() {
  while (active()) {
    if (!printerQueue_.empty()) {
      py::object msg = printerQueue_.take();
      py::object key = oxaKey("KEY_EVENT_ID");
      // Only the newest event id is kept; a message without one is taken and discarded.
      if (has(msg, key)) printerState_ = msg[key];
    }
    qor::sleepSeconds(kPassPause);
  }
  host().logPrint(std::string("============ _mbrushPrinterMsgThreadHandler terminated..."));
}

}  // namespace qor::till
