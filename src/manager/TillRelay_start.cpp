// TillRelay: the relay object, its settings, the broker connection, the start
// and stop of the worker threads and the publication rule.
#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

HostRef& host() {
  // Allocated on first use and never freed, so it stays valid through process exit.
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

// The host constant is looked up again on every call, not cached.
py::object oxaKey(const char* name) {
  return host().member("const.oxaJsonKeyword", "OXAJsonKeyword", name);
}

py::object menuIdOf(const char* name) {
  return host().member("const.oxaMenuId", "OXAMenuId", name);
}

// ---------------------------------------------------------------- settings

Settings& settings() {
  // made once with the GIL held, never destroyed (it outlives the interpreter)
  static Settings* s = [] {
    // Address and password start as None, so startOXACommunication refuses to run until configure
    // sets both.
    auto* made = new Settings();
    made->brokerAddr = py::none();
    made->brokerPort = py::int_(8883);
    made->brokerUserId = py::str("admin");
    made->brokerUserPW = py::none();
    made->deliveryPoints = py::list();
    made->defaultPoint = py::str("p1");
    return made;
  }();
  return *s;
}

namespace {

// The delivery point table as a list of (suffix, point) text pairs, from a
// mapping or a sequence of pairs; its order is kept.
py::list pointTable(py::handle given) {
  py::list table;
  // A mapping contributes its items() pairs; any other value is iterated as it is.
  py::object pairs =
      PyDict_Check(given.ptr()) ? given.attr("items")() : py::reinterpret_borrow<py::object>(given);
  // Any value that is not a dict, list or tuple is handed to checkArg's List test.
  if (!PyDict_Check(given.ptr()) && !PyList_Check(given.ptr()) && !PyTuple_Check(given.ptr()))
    qor::checkArg(given, Kind::List, "deliveryPoints");
  for (py::handle pair : pairs) {
    // a text is a sequence too: "12" must not pass as the pair ("1", "2")
    bool text = PyUnicode_Check(pair.ptr());
    // A text entry gets an empty tuple so that it fails the size test below.
    py::tuple t = text ? py::tuple()
                       : py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
    if (!t || t.size() != 2) {
      // If PySequence_Tuple failed on a non-sequence entry, its pending Python error is cleared so
      // the TypeError below takes its place.
      PyErr_Clear();
      qor::throwTypeError(
          "deliveryPoints: every entry must be a (phone ending, point) pair of texts");
    }
    if (!PyUnicode_Check(t[0].ptr()) || !PyUnicode_Check(t[1].ptr()))
      qor::throwTypeError(
          "deliveryPoints: every entry must be a (phone ending, point) pair of texts");
    // For example, {"5678": "p3"} gives [("5678", "p3")], in the mapping's order.
    table.append(t);
  }
  return table;
}

}  // namespace

void configure(py::object brokerAddr, py::object brokerPort, py::object brokerUserId,
               py::object brokerUserPW, py::object deliveryPoints, py::object defaultPoint) {
  // every value is tested before any setting changes
  auto given = [](const py::object& v) { return !qor::isMissing(v); };
  // The extra true argument is passed only for the two settings that Settings holds as text or
  // None.
  if (given(brokerAddr)) qor::checkArg(brokerAddr, Kind::Str, "brokerAddr", true);
  if (given(brokerPort)) qor::checkArg(brokerPort, Kind::Int, "brokerPort");
  if (given(brokerUserId)) qor::checkArg(brokerUserId, Kind::Str, "brokerUserId");
  if (given(brokerUserPW)) qor::checkArg(brokerUserPW, Kind::Str, "brokerUserPW", true);
  py::list table;
  // The table is built during the testing phase, so a bad entry stops configure before any setting
  // changes.
  if (given(deliveryPoints)) table = pointTable(deliveryPoints);
  if (given(defaultPoint)) qor::checkArg(defaultPoint, Kind::Str, "defaultPoint");
  Settings& s = settings();
  if (given(brokerAddr)) s.brokerAddr = brokerAddr;
  if (given(brokerPort)) s.brokerPort = brokerPort;
  if (given(brokerUserId)) s.brokerUserId = brokerUserId;
  if (given(brokerUserPW)) s.brokerUserPW = brokerUserPW;
  if (given(deliveryPoints)) s.deliveryPoints = table;
  if (given(defaultPoint)) s.defaultPoint = defaultPoint;
}

// ---------------------------------------------------------------- relay

TillRelay::TillRelay(py::object minOrderCnt) {
  // The count is tested before any field is set or anything is logged.
  qor::checkArg(minOrderCnt, Kind::Int, "minOrderCnt");
  host().logPrint(std::string("TillRelay initialized"));
  oxaComm_ = py::none();
  // Each relay makes its own OrderHandler.
  orderHandler = host().cls("data.tabBook", "OrderHandler")();
  // Store and printer ids stay -1 until startOXACommunication sets them.
  storeId_ = py::int_(-1);
  printerId_ = py::int_(-1);
  printerState_ = py::str("");
  minOrderCount_ = std::move(minOrderCnt);
  servingState_ = py::str("");
  controller = py::none();
  // A reentrant lock, so a thread that already holds it can take it again.
  orderListLock_ = py::module_::import("threading").attr("RLock")();
}

namespace {
const char* trueFalse(bool v) { return v ? "True" : "False"; }
}  // namespace

void TillRelay::setUseServingRobot(py::object use) {
  qor::checkArg(use, Kind::Bool, "use_servingRovot");
  // checkArg has already required a bool, so only the True object turns the switch on.
  useServing_ = use.ptr() == Py_True;
  host().logLog(cat("PIM mini로봇 사용 여부 설정: ", trueFalse(useServing_)));
}

void TillRelay::setUseInventoryCheck(py::object use) {
  qor::checkArg(use, Kind::Bool, "use_check");
  useInventory_ = use.ptr() == Py_True;
  host().logLog(cat("재고 체크 기능 사용 여부 설정: ", trueFalse(useInventory_)));
}

// Clearing either the host's running flag or this relay's flag ends every thread loop that tests
// active().
bool TillRelay::active() const { return host().running() && running_; }

py::object TillRelay::publish(py::handle topic, py::handle msg) const {
  // The JSON text is made first, so a value that cannot be encoded raises before anything is
  // written.
  py::str text = jsonText(msg);
  py::object link = oxaComm_;  // a later start may replace it meanwhile
  return link.attr("write")(topic, text);
}

void TillRelay::publishLogged(py::handle topic, py::handle msg) const {
  publish(topic, msg);
  host().logPrint(cat("write MQTT : ", printed(msg)));
}

namespace {

// The error's report with its chain of calls on sys.stderr.
void reportToStderr(py::error_already_set& e) {
  // When the error has no traceback, None is passed to print_exception in its place.
  py::object trace = e.trace() ? e.trace() : py::none();
  py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
}

// The broker settings, or an error naming the one the host has not given.
void requireSetting(const py::object& value, const char* name) {
  // None is how Settings marks a broker setting that has not been configured.
  if (value.is_none())
    throw py::value_error(std::string("broker setting ") + name +
                          " is not configured (TillRelay.configure)");
}

}  // namespace

void TillRelay::startOXACommunication(py::handle self, py::object storeId, py::object printerId) {
  qor::checkArg(storeId, Kind::Int, "storeId");
  qor::checkArg(printerId, Kind::Int, "printerId");
  catchErrors(
      [&] {
        // A second call while running does nothing, though the id tests above have already run.
        if (running_) return;
        Settings& s = settings();
        // Both checks come before any relay field changes, so a refused start leaves the ids and
        // the link as they were.
        requireSetting(s.brokerAddr, "brokerAddr");
        requireSetting(s.brokerUserPW, "brokerUserPW");
        storeId_ = storeId;
        printerId_ = printerId;
        // Each start makes a new BrokerLink, replacing any earlier one.
        oxaComm_ = host().cls("variable.brokerLink", "BrokerLink")(
            host().cls("hulutils.commonKit", "CommonKit").attr("commVarEventCallback"));

        py::list topics;
        // For example, store 7 subscribes to "oxa/server/7".
        topics.append(cat("oxa/server/", py::str(storeId_)));
        topics.append(oxaKey("TOPIC_MBRUSH_PRINTER"));
        // The serving topic is subscribed only when the switch is on at start time.
        if (useServing_) topics.append(oxaKey("TOPIC_SERV_PIM"));

        py::object link = oxaComm_;
        link.attr("connect")(s.brokerAddr, s.brokerPort, s.brokerUserId, s.brokerUserPW, topics);

        // The ORDER_START announcement is written before running_ is set.
        publish(oxaKey("TOPIC_OXA_QOR"), message({{"code", py::str("ORDER_START")},
                                                  {"storeId", storeId},
                                                  {"data", message({{"printerId", printerId}})}}));

        // running_ must be set before the threads start, or their active() test would end them on
        // the first pass.
        running_ = true;
        host().logPrint(std::string("Starting OXA communication threads..."));

        // the five background threads, all made before the first starts
        py::object threadClass = py::module_::import("threading").attr("Thread");
        // Each thread runs the bound method of the Python object self that has the same name as
        // the thread.
        const char* names[] = {"_oxaCommunicationThreadHandler", "_oxaServerMsgThreadHandler",
                               "_mbrushPrinterMsgThreadHandler", "_oxaQorMsgThreadHandler",
                               "_orderWatchdogThreadHandler"};
        std::vector<py::object> threads;
        for (const char* name : names)
          threads.push_back(threadClass(py::arg("target") = self.attr(name),
                                        py::arg("name") = py::str(name), py::arg("daemon") = true));
        // All five are constructed first, so a failure during construction starts none of them.
        for (auto& t : threads) t.attr("start")();

        // The two serving threads start only when the serving switch is on at start time.
        if (useServing_) {
          // these two take the background setting of the starting thread
          bool daemon =
              py::module_::import("threading").attr("current_thread")().attr("daemon").cast<bool>();
          for (const char* name : {"_oxaServingMsgThreadHandler", "_oxaServingReqMsgThreadHandler"})
            qor::startThread(self.attr(name), py::tuple(), daemon, name);
        }
      },
      [&](py::error_already_set& e) {
        // The exit request is rethrown by catchErrors; any other error is logged and its traceback
        // is printed.
        host().logPrint(cat("Error starting OXA communication: ", py::str(e.value())));
        reportToStderr(e);
      });
}

// ---------------------------------------------------------------- gc

int TillRelay::gcTraverse(visitproc visit, void* arg) {
  // Each object field is visited for the cycle collector; Py_VISIT returns at once on a nonzero
  // result.
  for (auto* f : {&oxaComm_, &orderHandler, &storeId_, &printerId_, &printerState_, &minOrderCount_,
                  &servingState_, &controller, &orderListLock_})
    Py_VISIT(f->ptr());
  for (auto& id : completed_) Py_VISIT(id.ptr());
  // A nonzero result from a queue's traversal is passed straight back.
  if (int r = serverQueue_.gcTraverse(visit, arg)) return r;
  if (int r = printerQueue_.gcTraverse(visit, arg)) return r;
  return servingQueue_.gcTraverse(visit, arg);
}

void TillRelay::gcClear() {
  // Drops the link, the handler, the controller, the completed ids and every queued message; the
  // ids, the states and the lock are kept.
  oxaComm_ = py::none();
  orderHandler = py::none();
  controller = py::none();
  completed_.clear();
  serverQueue_.clear();
  printerQueue_.clear();
  servingQueue_.clear();
}

// A new list holding the completed ids, oldest first.
py::list TillRelay::completedOrders() const {
  py::list ids;
  for (auto& id : completed_) ids.append(id);
  return ids;
}

}  // namespace qor::till
