// FlowConductor, program manager side: acceptance of a program document, the
// program thread and its stop step, tree indexing, creation of the variables,
// user functions and user events, link event reporting, the status record
// and the bookmark start.
//
// Everything here runs with the GIL held (see the header).  Tables are
// scanned through snapshots wherever the scan calls into Python code, since a
// call into Python may hand the GIL to another thread that changes them.
#include "flowConductor.hpp"

#include <cxxabi.h>

#include <cmath>
#include <string>
#include <unordered_map>

namespace qor::conductor {

namespace {

// Python's recursion guard around one level of a recursive walk: a tree too
// deep ends with RecursionError instead of exhausting the thread's stack.
struct RecursionScope {
  explicit RecursionScope(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionScope() { Py_LeaveRecursiveCall(); }
  RecursionScope(const RecursionScope&) = delete;
  RecursionScope& operator=(const RecursionScope&) = delete;
};

// Callables made at module init and leaked: threads hold partial objects of
// these, which the garbage collector can see through.
PyObject* g_partial = nullptr;
PyObject* g_programThreadFn = nullptr;
PyObject* g_userFuncFn = nullptr;  // named in the repr of function table entries
PyObject* g_eventFn = nullptr;

const char* const kEndLine = "============ __zanProgramRunningThreadHandler terminated...";
const char* const kRefused = "Program is Already Running";

py::object partial(py::handle fn, std::initializer_list<py::handle> args) {
  py::tuple t(args.size() + 1);
  t[0] = py::reinterpret_borrow<py::object>(fn);
  size_t i = 1;
  for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
  PyObject* r = PyObject_Call(g_partial, t.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// d[key] for a node object (a dict), with Python's missing-key error.
py::object item(py::handle d, py::handle key) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// d.get(key): a null handle when the key is missing.
py::object itemOrNull(py::handle d, py::handle key) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equalText(py::handle a, const char* text) { return equal(a, py::str(text)); }

long asLong(py::handle v) {
  long r = PyLong_AsLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

template <class T>
std::string listText(const std::vector<T>& v, bool asBool) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += asBool ? (v[i] ? "True" : "False") : std::to_string(static_cast<long>(v[i]));
  }
  return s + "]";
}

// The copies made so far, by the address of their original.  Each entry
// holds its original too: the walk lets go of the snapshots it iterates,
// and another thread may drop an original meanwhile (a collection during an
// allocation runs finalizers, which may hand the GIL over); an address freed
// and used again by another object within the same copy would otherwise
// find that original's copy.
struct CopyMemo {
  std::unordered_map<PyObject*, std::pair<py::object, py::object>> copies;
  py::object remember(PyObject* original, py::object copy) {
    copies[original] = {py::reinterpret_borrow<py::object>(original), copy};
    return copy;
  }
};

// A copy of a value for the status record: lists, dicts and byte arrays are
// copied all the way down, so the host never shares them with the program.
py::object copyValue(py::handle v, CopyMemo& memo) {
  PyObject* o = v.ptr();
  if (!PyList_Check(o) && !PyDict_Check(o) && !PyByteArray_Check(o))
    return py::reinterpret_borrow<py::object>(v);
  auto found = memo.copies.find(o);
  if (found != memo.copies.end()) return found->second.second;
  if (PyByteArray_Check(o)) {
    py::object c = py::reinterpret_steal<py::object>(
        PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o)));
    if (!c) throw py::error_already_set();
    return memo.remember(o, c);
  }
  RecursionScope guard(" while copying a variable value");
  if (PyList_Check(o)) {
    py::list items = py::reinterpret_steal<py::list>(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
    if (!items) throw py::error_already_set();
    py::list c(items.size());
    memo.remember(o, c);
    for (size_t i = 0; i < items.size(); ++i) c[i] = copyValue(items[i], memo);
    return c;
  }
  py::dict src = py::reinterpret_steal<py::dict>(PyDict_Copy(o));
  if (!src) throw py::error_already_set();
  py::dict c;
  memo.remember(o, c);
  for (auto kv : src) c[kv.first] = copyValue(kv.second, memo);
  return c;
}

// Board id of a motor variable: int as is, bool 1/0, a real cut toward zero,
// a text read as a decimal integer.
py::object boardId(py::handle v) {
  PyObject* o = v.ptr();
  PyObject* r = nullptr;
  if (PyBool_Check(o)) {
    r = PyLong_FromLong(o == Py_True ? 1 : 0);
  } else if (PyLong_Check(o)) {
    return py::reinterpret_borrow<py::object>(v);
  } else if (PyFloat_Check(o)) {
    r = PyNumber_Long(o);
  } else if (PyUnicode_Check(o)) {
    r = PyLong_FromUnicodeObject(o, 10);
  } else {
    PyErr_Format(PyExc_TypeError, "Board id must be an integer, a real or a text, not '%.200s'",
                 qor::typeName(v));
  }
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// time.sleep's reading of a seconds value: a number of seconds that fits
// the interpreter's clock (nanoseconds in 64 bits), zero or more.
double seconds(py::handle v) {
  PyObject* o = v.ptr();
  if (!PyFloat_Check(o) && !PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                 qor::typeName(v));
    throw py::error_already_set();
  }
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(d)) {
    PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
    throw py::error_already_set();
  }
  constexpr double kLimit = 9223372036.854775807;  // 2**63 ns
  if (d >= kLimit || d <= -kLimit) {
    PyErr_SetString(PyExc_OverflowError, "timestamp too large to convert to C _PyTime_t");
    throw py::error_already_set();
  }
  if (d < 0) {
    PyErr_SetString(PyExc_ValueError, "sleep length must be non-negative");
    throw py::error_already_set();
  }
  return d;
}

}  // namespace

HostRef& host() {
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

// ---------------------------------------------------------------- Keys

namespace {
py::object cachedMember(py::dict& cache, const char* rel, const char* cls, const char* member) {
  py::str key(member);
  PyObject* v = PyDict_GetItemWithError(cache.ptr(), key.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object value = host().member(rel, cls, member);
  cache[key] = value;
  return value;
}
}  // namespace

py::object Keys::zan(const char* member) {
  return cachedMember(zan_, "const.zanJsonKeyword", "ZANJsonKeyword", member);
}

py::object Keys::cmd(const char* member) {
  return cachedMember(cmd_, "const.commandId", "CommandId", member);
}

void Keys::reset() {
  zan_ = py::dict();
  cmd_ = py::dict();
}

// ---------------------------------------------------------------- construction

FlowConductor::FlowConductor(py::object mainQueue_, py::object sysFunManager)
    : mainQueue(std::move(mainQueue_)), deviceCaller(std::move(sysFunManager)) {
  frRobotAddress = py::str("192.168.0.100");
  initZANVar();
}

void FlowConductor::initZANVar() {
  curProgramNodeId = -1;
  curFunctionNodeId = -1;
  curEventNodeId = -1;
  programNodeList = py::list();
  programNodeDepthList.clear();
  eventNodeDepthList.clear();
  userFuncNodeDepthList.clear();
  monitoringVarNameList = py::list();
  ifExecutionListInProgram.clear();
  ifExecutionListInEvent.clear();
  ifExecutionListInUserFunc.clear();
  userVarList = py::dict();
  userFuncList = py::dict();
  userEventList = py::dict();
  doLoopBreak = false;
  bookmarkSearchMode = false;
  goToBookmarkNodeId = -1;
}

int FlowConductor::gcTraverse(visitproc visit, void* arg) {
  for (PyObject* o : {mainQueue.ptr(), deviceCaller.ptr(), frRobotAddress.ptr(),
                      programNodeList.ptr(), eventNodeList.ptr(), userFuncNodeList.ptr(),
                      userVarList.ptr(), userFuncList.ptr(), userEventList.ptr(),
                      monitoringVarNameList.ptr()})
    Py_VISIT(o);
  return 0;
}

void FlowConductor::gcClear() {
  // None rather than null: a late call fails with a Python error, not a crash.
  mainQueue = py::none();
  deviceCaller = py::none();
  programNodeList = py::list();
  eventNodeList = py::object();
  userFuncNodeList = py::object();
  userVarList = py::dict();
  userFuncList = py::dict();
  userEventList = py::dict();
  monitoringVarNameList = py::list();
}

py::object FlowConductor::selfObject() {
  // The wrapper that owns this instance (pybind11 finds the registered one).
  if (!self) self = py::cast(this, py::return_value_policy::reference);
  return py::reinterpret_borrow<py::object>(self);
}

void FlowConductor::initModule() {
  py::object functools = py::module_::import("functools");
  g_partial = py::object(functools.attr("partial")).release().ptr();
  g_programThreadFn = py::cpp_function([](py::object self, py::object programData,
                                          std::uint64_t gen) {
                        self.cast<FlowConductor&>().programThreadBody(std::move(programData), gen);
                      })
                          .release()
                          .ptr();
  g_userFuncFn = py::cpp_function([](py::object self, py::object node) {
                   self.cast<FlowConductor&>().runUserFunc(node);
                 })
                     .release()
                     .ptr();
  g_eventFn = py::cpp_function([](py::object self, py::object name, py::object node,
                                  std::uint64_t gen) {
                self.cast<FlowConductor&>().runEvent(name, node, gen);
              })
                  .release()
                  .ptr();
  initUserFuncType();
}

// ---------------------------------------------------------------- run control

void FlowConductor::playProgram(py::object programData) {
  checkArg(programData, Kind::Dict, "programData");
  // Acceptance and marking busy are one step: the mark is set before the
  // flag test, which may run Python code (and so let another call in).
  if (busy) {
    host().logPrint(kRefused);
    return;
  }
  busy = true;
  bool running;
  try {
    running = host().running();
  } catch (...) {  // the flag test failed: nothing accepted
    busy = false;
    throw;
  }
  if (running) {
    busy = false;
    host().logPrint(kRefused);
    return;
  }
  std::uint64_t gen = ++generation;
  try {
    startThread(py::reinterpret_borrow<py::object>(g_programThreadFn),
                py::make_tuple(selfObject(), programData, gen), false);
  } catch (...) {  // not started: nothing runs, accept the next document
    busy = false;
    throw;
  }
}

void FlowConductor::waitForEventPasses() {
  // Called with the running flag false: every pass ends at its next test of
  // the flag.
  while (eventPassesActive > 0) sleepSeconds(0.001);
}

void FlowConductor::programThreadBody(py::object programData, std::uint64_t) {
  // The manager accepts the next document once this thread is done, however
  // it ends (released once: a document accepted meanwhile keeps its mark).
  struct Release {
    bool& busy;
    bool armed = true;
    void now() {
      if (armed) busy = false;
      armed = false;
    }
    ~Release() { now(); }
  } release{busy};
  checkArg(programData, Kind::Dict, "programData");
  bool flagSet = false;
  try {
    waitForEventPasses();  // an ended program's events never see this one's fields
    keys.reset();
    programNodeList = item(programData, keys.zan("TREE_PROGRAM"));
    eventNodeList = item(programData, keys.zan("TREE_EVENT"));
    userFuncNodeList = item(programData, keys.zan("TREE_FUNC"));
    monitoringVarNameList = py::list();
    curEventNodeId = -1;
    curFunctionNodeId = -1;
    curProgramNodeId = -1;
    doLoopBreak = false;

    // Indexing (10% .. 50%).
    indexTree(programNodeList, programNodeDepthList, ifExecutionListInProgram, true);
    host().logPrint("[30%] self.__ifExecutionListInProgram : " +
                    listText(ifExecutionListInProgram, true));
    indexTree(eventNodeList, eventNodeDepthList, ifExecutionListInEvent, false);
    host().logPrint("[40%] self.__ifExecutionListInEvent : " +
                    listText(ifExecutionListInEvent, true));
    indexTree(userFuncNodeList, userFuncNodeDepthList, ifExecutionListInUserFunc, false);
    host().logPrint("[50%]self.__ifExecutionListInUserFunc : " +
                    listText(ifExecutionListInUserFunc, true));

    host().setFlag("isRunningZANProgram", true);
    flagSet = true;
    host().logPrint("[60%] user vars create start");
    createUserVars(item(programData, keys.zan("TREE_VARIABLE")));
    host().logPrint("[80%] user vars create complete");
    createUserFuncs(item(programData, keys.zan("TREE_FUNC")));
    host().logPrint("[90%] user Func create complete");
    createUserEvents(item(programData, keys.zan("TREE_EVENT")));
    host().logPrint("[100%] Program Node Run");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(programNodeList.ptr()); ++i) {
      py::object node =
          py::reinterpret_borrow<py::object>(PyList_GET_ITEM(programNodeList.ptr(), i));
      if (host().runningIsFalse()) break;
      executeProgramNode(node);
    }
    flagSet = false;  // the stop step runs once, even if it fails
    stopProgram();
  } catch (py::error_already_set& e) {
    // The exit request ends the thread as it is: whoever raised it has
    // cleared the running flag.  Any other error after the flag was set
    // still closes the program down before it propagates.
    if (flagSet && !isExitRequest(e)) {
      try {
        stopProgram();
      } catch (py::error_already_set& e2) {
        if (isExitRequest(e2)) throw;
        reportUnraisable(e2, selfObject());
      }
    }
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation: no Python may run here
  } catch (...) {
    if (flagSet) stopProgram();
    throw;
  }
  release.now();
  host().logPrint(kEndLine);
}

void FlowConductor::stopProgram() {
  host().setFlag("isRunningZANProgram", false);
  host().setFlag("isPausedZANProgram", false);
  curProgramNodeId = -1;
  curFunctionNodeId = -1;
  curEventNodeId = -1;
  // A pass of an event thread that is under way finishes before the tables
  // go, so it never meets a variable half removed.
  waitForEventPasses();
  removeAllUserVars();
  removeAllUserFuncs();
  removeAllUserEvents();
}

namespace {
// Drops the entries one by one in table order (each object ends as its last
// holder lets go), then clears whatever was added meanwhile.
void removeAll(py::dict& table) {
  py::dict t = table;  // the table as it is now, even if replaced meanwhile
  py::list names = py::reinterpret_steal<py::list>(PyDict_Keys(t.ptr()));
  if (!names) throw py::error_already_set();
  for (py::handle name : names) {
    py::object gone = itemOrNull(t, name);
    if (!gone) continue;
    if (PyDict_DelItem(t.ptr(), name.ptr()) < 0) throw py::error_already_set();
    gone = py::object();  // the entry's object ends here if the table held it last
  }
  PyDict_Clear(t.ptr());
}
}  // namespace

void FlowConductor::removeAllUserVars() { removeAll(userVarList); }
void FlowConductor::removeAllUserFuncs() { removeAll(userFuncList); }
void FlowConductor::removeAllUserEvents() { removeAll(userEventList); }

// ---------------------------------------------------------------- indexing

long FlowConductor::getMaxNodeId(py::handle nodeDataList, long startNodeId) {
  return maxNodeIdWalk(nodeDataList, startNodeId, keys.zan("DEFAULT_NODE_ID"),
                       keys.zan("DEFAULT_CHILD_NODE_LIST"));
}

long FlowConductor::maxNodeIdWalk(py::handle nodeDataList, long startNodeId, py::handle kId,
                                  py::handle kChildren) {
  checkArg(nodeDataList, Kind::List, "nodeDataList");
  RecursionScope guard(" while indexing a node tree");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodeDataList.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nodeDataList.ptr(), i));
    checkValue(node, Kind::Dict, true);
    py::object id = itemOrNull(node, kId);
    if (id) {
      checkValue(id, Kind::Int, true);
      int overflow = 0;
      long v = PyLong_AsLongAndOverflow(id.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow < 0 || (!overflow && v < 0)) {
        PyErr_Format(PyExc_ValueError, "Node id %S is negative", id.ptr());
        throw py::error_already_set();
      }
      if (v > maxNodeId || overflow > 0) {
        PyErr_Format(PyExc_ValueError, "Node id %S is above the bound of %ld", id.ptr(),
                     maxNodeId);
        throw py::error_already_set();
      }
      if (v > startNodeId) startNodeId = v;
    }
    py::object children = itemOrNull(node, kChildren);
    if (children) startNodeId = maxNodeIdWalk(children, startNodeId, kId, kChildren);
  }
  return startNodeId;
}

void FlowConductor::renewalNodeDepthInfo(py::handle node, std::vector<long>& nodeDepthList,
                                         long depth) {
  depthWalk(node, nodeDepthList, depth, keys.zan("DEFAULT_NODE_ID"),
            keys.zan("DEFAULT_CHILD_NODE_LIST"));
}

void FlowConductor::depthWalk(py::handle node, std::vector<long>& nodeDepthList, long depth,
                              py::handle kId, py::handle kChildren) {
  checkArg(node, Kind::Dict, "node");
  RecursionScope guard(" while indexing a node tree");
  py::object id = item(node, kId);
  checkValue(id, Kind::Int, true);
  long v = asLong(id);
  if (v < 0 || static_cast<size_t>(v) >= nodeDepthList.size()) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  if (nodeDepthList[v] == -1) nodeDepthList[v] = depth;
  py::object children = itemOrNull(node, kChildren);
  if (!children) return;
  checkValue(children, Kind::List, true);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
    py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
    depthWalk(child, nodeDepthList, depth + 1, kId, kChildren);
  }
}

// Largest id, depth list and IF-chain list of one tree; writes the 10% and
// 20% lines for the program tree (the caller writes the IF-chain lines).
void FlowConductor::indexTree(py::handle nodeList, std::vector<long>& depthList,
                              std::vector<char>& ifList, bool programTree) {
  long maxId = getMaxNodeId(nodeList);
  if (programTree) host().logPrint("[10%] 마지막 프로그램 노드 id값 : " + std::to_string(maxId));
  std::vector<long> depths(static_cast<size_t>(maxId + 1), -1);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodeList.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nodeList.ptr(), i));
    renewalNodeDepthInfo(node, depths, 0);
  }
  depthList = std::move(depths);
  if (programTree)
    host().logPrint("[20%] 프로그램 트리의 각 노드별 뎁스 정보 : " + listText(depthList, false));
  if (depthList.empty()) {
    PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
    throw py::error_already_set();
  }
  long maxDepth = -1;
  for (long d : depthList) maxDepth = d > maxDepth ? d : maxDepth;
  ifList.assign(static_cast<size_t>(maxDepth + 1), 0);
}

// ---------------------------------------------------------------- status record

py::object FlowConductor::getProgramState() {
  py::object state = host().member("const.programState", "ProgramState", "STOP");
  if (host().running()) {
    state = host().member("const.programState", "ProgramState", "PLAY");
    if (host().paused()) state = host().member("const.programState", "ProgramState", "PAUSE");
  }
  checkValue(state, Kind::Str, true);
  return state;
}

py::object FlowConductor::buildMonitoringList(bool skipMissing) {
  // Keys made once and kept for good.
  static PyObject* const kVarName = PyUnicode_InternFromString("varName");
  static PyObject* const kValue = PyUnicode_InternFromString("value");
  static PyObject* const kGetValue = PyUnicode_InternFromString("getValue");
  if (!kVarName || !kValue || !kGetValue) throw py::error_already_set();
  // One snapshot of names and table, taken together, so that every name of
  // a running program finds its entry (the entry is stored before its name).
  py::list names = py::reinterpret_steal<py::list>(
      PyList_GetSlice(monitoringVarNameList.ptr(), 0, PyList_GET_SIZE(monitoringVarNameList.ptr())));
  if (!names) throw py::error_already_set();
  py::dict table = py::reinterpret_steal<py::dict>(PyDict_Copy(userVarList.ptr()));
  if (!table) throw py::error_already_set();
  const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  py::list out = py::reinterpret_steal<py::list>(PyList_New(n));
  if (!out) throw py::error_already_set();
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(names.ptr(), i);
    PyObject* entry = PyDict_GetItemWithError(table.ptr(), name);
    if (!entry) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (skipMissing) continue;
      PyErr_SetObject(PyExc_KeyError, name);
      throw py::error_already_set();
    }
    // a plain value cell is read through its direct entry, anything else
    // through its getValue method
    py::object value;
    if (!directCellValue(entry, value)) {
      value = py::reinterpret_steal<py::object>(
          PyObject_CallMethodNoArgs(entry, kGetValue));
      if (!value) throw py::error_already_set();
    }
    PyObject* v = value.ptr();
    if (PyList_Check(v) || PyDict_Check(v) || PyByteArray_Check(v)) {
      CopyMemo memo;
      value = copyValue(value, memo);
    }
    py::dict rec;
    if (PyDict_SetItem(rec.ptr(), kVarName, name) < 0 ||
        PyDict_SetItem(rec.ptr(), kValue, value.ptr()) < 0)
      throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), count++, rec.release().ptr());
  }
  if (count < n) {  // names left out: the unfilled tail goes
    out = py::reinterpret_steal<py::list>(PyList_GetSlice(out.ptr(), 0, count));
    if (!out) throw py::error_already_set();
  }
  return std::move(out);
}

py::object FlowConductor::getMonitoringVarInfo() { return buildMonitoringList(false); }

py::object FlowConductor::makeRealtimeProgramInfoData() {
  if (!host().running()) return py::dict();
  py::dict inner;
  inner["state"] = getProgramState();
  // each id read once; shown counting from one, -1 for none
  const std::pair<const char*, const std::atomic<long>*> ids[] = {
      {"currentProgramNodeId", &curProgramNodeId},
      {"currentFunctionNodeId", &curFunctionNodeId},
      {"currentEventNodeId", &curEventNodeId}};
  for (const auto& [key, field] : ids) {
    long id = field->load();
    inner[key] = py::int_(id == -1 ? -1 : id + 1);
  }
  // A record that meets the stop step half done leaves out the names whose
  // entries are already gone rather than failing.
  inner["varInfo"] = buildMonitoringList(true);
  py::dict record;
  record["program"] = inner;
  return std::move(record);
}

// ---------------------------------------------------------------- variables

void FlowConductor::createUserVars(py::handle varNodeList) {
  checkArg(varNodeList, Kind::List, "variableNodeDataList");
  userVarList = py::dict();
  py::object kType = keys.zan("VAR_TYPE");
  py::object kEnable = keys.zan("DEFAULT_ENABLE");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(varNodeList.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(varNodeList.ptr(), i));
    checkValue(node, Kind::Dict, true);
    py::object varType = itemOrNull(node, kType);
    if (!varType) continue;
    checkValue(varType, Kind::Str);
    if (equalsFalse(item(node, kEnable))) continue;
    createVar(node, varType);
  }
}

py::object FlowConductor::createVar(py::handle node, py::handle varType) {
  auto text = [&](const char* key) {
    py::object v = item(node, keys.zan(key));
    checkValue(v, Kind::Str);
    return v;
  };
  auto integer = [&](const char* key) {
    py::object v = item(node, keys.zan(key));
    checkValue(v, Kind::Int);
    return v;
  };
  auto isType = [&](const char* member) {
    return equal(varType, host().member("const.programVarType", "ProgramVarType", member));
  };
  auto makeLink = [&](const char* module, const char* cls, py::handle name) {
    py::object link = host().module(module).attr(cls)(selfObject().attr("commVarEventCallback"));
    // Stored before connect, so an event fired inside connect finds its name.
    userVarList[name] = link;
    return link;
  };
  auto waitConnected = [&](py::handle link) {
    for (;;) {
      if (!host().running()) return;
      if (equalsTrue(link.attr("isConnected")())) return;
      yieldGil();
    }
  };

  if (isType("TYPE_TCP_IP") || isType("TYPE_MODBUS_TCP") || isType("TYPE_MELSEC_PLC")) {
    bool modbus = isType("TYPE_MODBUS_TCP"), melsec = !modbus && isType("TYPE_MELSEC_PLC");
    py::object name = text("VAR_NAME"), addr = text("VAR_IP_ADDR"), port = integer("VAR_IP_PORT");
    py::object link = modbus   ? makeLink("variable.registerLink", "RegisterLink", name)
                      : melsec ? makeLink("variable.ladderLink", "LadderLink", name)
                               : makeLink("variable.socketLink", "SocketLink", name);
    link.attr("connect")(addr, port);
    if (melsec) waitConnected(link);
    return link;
  }
  if (isType("TYPE_FASTECH_MOTOR")) {
    py::object name = text("VAR_NAME"), addr = text("VAR_IP_ADDR");
    py::object id = boardId(item(node, keys.zan("VAR_BOARD_ID")));
    py::object boardType = text("VAR_BOARD_TYPE");
    py::object link = makeLink("variable.stepperLink", "StepperLink", name);
    link.attr("connect")(addr, id, boardType);
    return link;
  }
  if (isType("TYPE_BLE")) {
    py::object name = text("VAR_NAME"), mac = text("VAR_BLE_MAC_ADDR");
    py::object service = text("VAR_BLE_SERVICE_UUID");
    py::object characteristic = text("VAR_BLE_CHARACTERISTIC_UUID");
    py::object descriptor = text("VAR_BLE_DESCRIPTOR_UUID");
    py::object link = makeLink("variable.radioLink", "RadioLink", name);
    link.attr("connect")(mac, service, characteristic, descriptor);
    waitConnected(link);
    return link;
  }
  if (isType("TYPE_MQTT")) {
    py::object name = text("VAR_NAME"), addr = text("VAR_IP_ADDR"), port = integer("VAR_IP_PORT");
    py::object user = text("VAR_MQTT_USER_NAME"), password = text("VAR_MQTT_USER_PW");
    py::str topicText(item(node, keys.zan("VAR_MQTT_SUBSCRIBE_TOPIC")));
    py::object bracketed = py::str("[") + topicText + py::str("]");
    py::object topics = bracketed.attr("strip")("[]").attr("split")(",");
    py::object link = makeLink("variable.brokerLink", "BrokerLink", name);
    link.attr("connect")(addr, port, user, password, topics);
    waitConnected(link);
    return link;
  }
  if (equalText(varType, "dhgripper")) {
    py::object name = text("VAR_NAME"), addr = text("VAR_IP_ADDR"), port = integer("VAR_IP_PORT");
    py::object link = makeLink("variable.socketLink", "SocketLink", name);
    link.attr("connect")(addr, port);
    return link;
  }
  if (equalText(varType, "fr")) {
    py::object name = text("VAR_NAME"), port = integer("VAR_IP_PORT");
    py::object link = makeLink("variable.socketLink", "SocketLink", name);
    link.attr("connect")(frRobotAddress, port);
    return link;
  }
  py::object name = text("VAR_NAME");
  py::object value = item(node, keys.zan("VAR_VALUE"));
  py::object cell = host().module("variable.valueCell").attr("ValueCell")(value);
  userVarList[name] = cell;
  monitoringVarNameList.attr("append")(name);
  return cell;
}

// ---------------------------------------------------------------- link events

py::object FlowConductor::findVarName(py::handle link) {
  py::list entries = py::reinterpret_steal<py::list>(PyDict_Items(userVarList.ptr()));
  if (!entries) throw py::error_already_set();
  for (py::handle kv : entries) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
    if (equal(pair[1], link)) return pair[0];
  }
  return py::none();
}

void FlowConductor::commVarEventCallback(py::object eventId, py::object data) {
  checkArg(eventId, Kind::Int, "eventId");
  const char* queueTail;
  const char* logTail;
  const char* secondLine = "\n실행 중인 프로그램을 강제로 종료합니다.";
  if (equal(eventId, host().event("COMM_VAR_DISCONNECTED"))) {
    queueTail = logTail = "'의 연결이 끊어졌습니다.";
  } else if (equal(eventId, host().event("COMM_VAR_FAILED_TO_CONNECT"))) {
    queueTail = "'의 연결 작업에 실패했습니다.";
    logTail = "'의 연결이 실패했습니다.";
  } else {
    return;
  }
  py::object name = findVarName(data);
  if (name.is_none()) return;
  auto message = [&](const char* tail) {
    py::object commonKit = host().module("hulutils.commonKit").attr("CommonKit");
    py::object typeText = commonKit.attr("getCommVarTypeStr")(py::type::of(data));
    return std::string(py::str(typeText)) + " 타입 통신변수 '" + std::string(py::str(name)) +
           tail + secondLine;
  };
  py::dict slipData;
  slipData["eventId"] = eventId;
  slipData["msg"] = message(queueTail);
  py::object mailSlip = host().module("data.mailSlip").attr("MailSlip");
  mainQueue.attr("put")(mailSlip(mailSlip.attr("ERR_COMM_VAR_CONNECTION"), slipData));
  host().logPrint(message(logTail));
}

// ---------------------------------------------------------------- functions and events

void FlowConductor::createUserFuncs(py::handle userFuncNodeDataList) {
  checkArg(userFuncNodeDataList, Kind::List, "userFuncNodeDataList");
  userFuncList = py::dict();
  py::object kCmd = keys.zan("DEFAULT_CMD_ID"), kName = keys.zan("DEFAULT_FUNC_NAME");
  py::handle list = userFuncNodeDataList;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    checkValue(node, Kind::Dict, true);
    if (equalText(item(node, kCmd), "Empty")) continue;
    py::object name = item(node, kName);
    checkValue(name, Kind::Str);
    userFuncList[name] = makeUserFuncCall(*this, node, g_userFuncFn);
  }
}

void FlowConductor::runUserFunc(py::handle node) {
  RecursionScope guard(" while calling a user function");
  py::object children = item(node, childListKey());
  PyObject* list = children.ptr();
  if (!PyList_CheckExact(list)) {
    for (py::handle child : children) executeFuncNode(child);
    return;
  }
  // As a list iterator walks it: the length is read again at every step.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    executeFuncNode(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i)));
}

void FlowConductor::createUserEvents(py::handle userEventNodeDataList) {
  checkArg(userEventNodeDataList, Kind::List, "userEventNodeDataList");
  userEventList = py::dict();
  py::handle list = userEventNodeDataList;
  py::str kCmdId("cmdId");
  py::int_ gen(generation);
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    checkValue(node, Kind::Dict, true);
    if (equalText(item(node, kCmdId), "Empty")) break;
    py::str name("event_" + std::to_string(i));
    userEventList[name] = partial(g_eventFn, {selfObject(), name, node, gen});
  }
  py::list bodies = py::reinterpret_steal<py::list>(PyDict_Values(userEventList.ptr()));
  if (!bodies) throw py::error_already_set();
  for (py::handle body : bodies)
    startThread(py::reinterpret_borrow<py::object>(body), py::tuple(), false);
}

void FlowConductor::runEvent(py::handle eventName, py::handle eventNode, std::uint64_t gen) {
  py::object kChildren = keys.zan("DEFAULT_CHILD_NODE_LIST");
  py::object kCycle = keys.zan("EVENT_CYCLE");
  for (;;) {
    {
      struct Pass {
        long& n;
        explicit Pass(long& c) : n(c) { ++n; }
        ~Pass() { --n; }
      } pass(eventPassesActive);
      // An event of an earlier program ends here too, before it touches the
      // tables of the program that replaced it.
      if (host().runningIsFalse() || gen != generation) break;
      if (getConditionResult(eventNode)) {
        py::object children = item(eventNode, kChildren);
        for (py::handle child : children) executeEventNode(child);
      }
      if (gen == generation) curEventNodeId = -1;
    }
    sleepSeconds(seconds(item(eventNode, kCycle)));
  }
  if (gen == generation) curEventNodeId = -1;
  printLine("Terminate event :  " + std::string(py::str(eventName)));
}

// ---------------------------------------------------------------- bookmark start

void FlowConductor::startProgram(long gotoBookmarkNodeId) {
  py::handle list = programNodeList;
  if (gotoBookmarkNodeId == -1) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
      py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
      if (host().runningIsFalse() || goToBookmarkNodeId != -1) break;
      executeProgramNode(node);
    }
    return;
  }
  goToBookmarkNodeId = gotoBookmarkNodeId;
  bookmarkSearchMode = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    py::object node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    if (host().runningIsFalse()) break;
    if (bookmarkSearchMode) {
      searchAndExecuteNode(node);
    } else {
      if (goToBookmarkNodeId != -1) break;
      executeProgramNode(node);
    }
  }
}

void FlowConductor::searchAndExecuteNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  RecursionScope guard(" while searching for a bookmark");
  if (host().runningIsFalse()) return;
  if (!bookmarkSearchMode) {
    if (goToBookmarkNodeId != -1) return;
    executeProgramNode(node);
    return;
  }
  py::object id = item(node, keys.zan("DEFAULT_NODE_ID"));
  checkValue(id, Kind::Int, true);
  py::object cmd = item(node, keys.zan("DEFAULT_CMD_ID"));
  checkValue(cmd, Kind::Str);
  long v = asLong(id);
  if (v == goToBookmarkNodeId) {
    goToBookmarkNodeId = -1;
    bookmarkSearchMode = false;
    return;
  }
  py::object children = item(node, keys.zan("DEFAULT_CHILD_NODE_LIST"));
  checkValue(children, Kind::List, true);
  if (PyList_GET_SIZE(children.ptr()) == 0) return;
  py::object module = host().module("manager.flowConductor");
  bool ifNode = equal(cmd, module.attr("_CMD_IF")) || equal(cmd, module.attr("_CMD_ELIF"));
  auto ifEntry = [&]() -> char& {
    if (v < 0 || static_cast<size_t>(v) >= programNodeDepthList.size())
      throw py::index_error("list index out of range");
    long depth = programNodeDepthList[v];
    if (depth < 0 || static_cast<size_t>(depth) >= ifExecutionListInProgram.size())
      throw py::index_error("list index out of range");
    return ifExecutionListInProgram[depth];
  };
  if (ifNode) ifEntry() = 1;
  for (py::handle child : children) searchAndExecuteNode(child);
  if (bookmarkSearchMode && ifNode) ifEntry() = 0;
}

void FlowConductor::checkBookmarkNode(py::handle node, py::handle bookmarkNodeDictionary) {
  checkArg(node, Kind::Dict, "node");
  checkArg(bookmarkNodeDictionary, Kind::Dict, "bookmarkNodeDictionary");
  RecursionScope guard(" while collecting bookmarks");
  if (equal(item(node, keys.zan("DEFAULT_CMD_ID")), keys.cmd("BOOKMARK"))) {
    py::object name = item(node, keys.zan("BOOK_MARKNAME"));
    py::object id = item(node, keys.zan("DEFAULT_NODE_ID"));
    if (PyDict_SetItem(bookmarkNodeDictionary.ptr(), name.ptr(), id.ptr()) < 0)
      throw py::error_already_set();
  }
  py::object children = itemOrNull(node, keys.zan("DEFAULT_CHILD_NODE_LIST"));
  if (!children) return;
  for (py::handle child : children) checkBookmarkNode(child, bookmarkNodeDictionary);
}

}  // namespace qor::conductor
