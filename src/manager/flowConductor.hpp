// FlowConductor: program manager (flowConductor_manager.cpp) and node
// interpreter (flowConductor_engine*.cpp, listed in flowConductor_engine.hpp)
// of one class.  The Python binding lives in flowConductor.cpp.
//
// Concurrency model: every field below is read and written only while the
// calling thread holds the GIL, which makes the GIL the lock of the shared
// tables, lists and flags.  Threads interleave only where the code hands the
// GIL over (qor::yieldGil, qor::sleepSeconds, qor::nogil, calls into Python
// code); code that iterates a table across such a point works on a snapshot.
// The current node ids are atomics as the host reads them for the status
// record.  No C++ mutex is held while calling into Python.
#pragma once

#include <qor_support.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::conductor {

namespace py = pybind11;

// Host module of this deliverable (root derived at module init).
HostRef& host();

// Member values of the host's constant classes that the manager and the
// engine compare with, read once per program run (at the start of the
// program thread) so the engine does not look them up for every node.
struct Keys {
  // ZANKey members, by attribute name ("TREE_PROGRAM", ...).  Look-up of a
  // member not read yet goes to the host class and is remembered.
  py::object zan(const char* member);
  py::object cmd(const char* member);  // CommandId members
  void reset();                        // forget everything (new program run)

 private:
  py::dict zan_, cmd_;
};

class FlowConductor;

// Function table entry (flowConductor_userFunc.cpp): a callable that runs
// node's children through fc's function-tree entry; its repr names runner.
void initUserFuncType();
py::object makeUserFuncCall(FlowConductor& fc, py::handle node, py::handle runner);

class FlowConductor {
 public:
  FlowConductor(py::object mainQueue, py::object sysFunManager);

  // ---------------------------------------------------------------- public API
  void playProgram(py::object programData);
  void commVarEventCallback(py::object eventId, py::object data);
  py::object makeRealtimeProgramInfoData();
  py::object getMonitoringVarInfo();

  // settings
  py::object frRobotAddress;  // text; the address of every "fr" variable
  long maxNodeId = 1000000;   // node ids above this fail indexing

  // The Python object that wraps this instance (borrowed; set by the binding).
  py::handle self;

  int gcTraverse(visitproc visit, void* arg);
  void gcClear();

  // ---------------------------------------------------------------- fields
  py::object mainQueue;
  py::object deviceCaller;

  std::atomic<long> curProgramNodeId{-1};
  std::atomic<long> curFunctionNodeId{-1};
  std::atomic<long> curEventNodeId{-1};

  py::object programNodeList;   // list
  py::object eventNodeList;     // list or null (not set)
  py::object userFuncNodeList;  // list or null (not set)

  // node id -> depth, -1 for an id no node has
  std::vector<long> programNodeDepthList, eventNodeDepthList, userFuncNodeDepthList;
  // one flag per depth: a branch of the IF chain at that depth has run
  std::vector<char> ifExecutionListInProgram, ifExecutionListInEvent, ifExecutionListInUserFunc;

  py::dict userVarList;    // name -> link object or ValueCell
  py::dict userFuncList;   // name -> callable
  py::dict userEventList;  // "event_N" -> callable
  py::list monitoringVarNameList;

  bool doLoopBreak = false;

  bool bookmarkSearchMode = false;
  long goToBookmarkNodeId = -1;

  // Program generation: bumped when a program is accepted; event threads of an
  // older generation end at their next test.
  std::uint64_t generation = 0;
  // True from acceptance of a document until its program thread has
  // finished its stop step (or ended otherwise).
  bool busy = false;

  Keys keys;

  // ============================================================ manager side
  // (flowConductor_manager.cpp)
  void initZANVar();
  void programThreadBody(py::object programData, std::uint64_t gen);
  void stopProgram();
  void removeAllUserVars();
  void removeAllUserFuncs();
  void removeAllUserEvents();
  long getMaxNodeId(py::handle nodeDataList, long startNodeId = -1);
  void renewalNodeDepthInfo(py::handle node, std::vector<long>& nodeDepthList, long depth = 0);
  py::object getProgramState();
  void createUserVars(py::handle varNodeList);
  void createUserFuncs(py::handle userFuncNodeDataList);
  void createUserEvents(py::handle userEventNodeDataList);
  void startProgram(long gotoBookmarkNodeId);
  void searchAndExecuteNode(py::handle node);
  void checkBookmarkNode(py::handle node, py::handle bookmarkNodeDictionary);
  // -- manager: add further private helpers below this line --

  // Module init: makes the callables that threads and tables hold (needs the
  // class registered first).
  static void initModule();

  // Event threads now inside a pass (flag test to id reset).  The stop step
  // and a new program wait for these to finish before they empty or replace
  // the tables and lists.
  long eventPassesActive = 0;

  py::object selfObject();
  long maxNodeIdWalk(py::handle nodeDataList, long startNodeId, py::handle kId,
                     py::handle kChildren);
  void depthWalk(py::handle node, std::vector<long>& nodeDepthList, long depth, py::handle kId,
                 py::handle kChildren);
  void indexTree(py::handle nodeList, std::vector<long>& depthList, std::vector<char>& ifList,
                 bool programTree);
  void waitForEventPasses();
  void runUserFunc(py::handle node);
  void runEvent(py::handle eventName, py::handle eventNode, std::uint64_t gen);
  py::object createVar(py::handle node, py::handle varType);
  py::object findVarName(py::handle link);
  py::object buildMonitoringList(bool skipMissing);

  // ============================================================ engine side
  // (flowConductor_engine*.cpp)
  void executeTargetTreeNode(py::handle treeType, py::handle node);
  void executeProgramNode(py::handle node);
  void executeFuncNode(py::handle node);
  void executeEventNode(py::handle node);
  void executeNode(py::handle treeType, py::handle node, long nodeDepth);
  bool getConditionResult(py::handle node);
  bool compare(py::handle leftVar, py::handle rightVar, py::handle op);
  // -- engine: add further private helpers below this line --
  // Host constants, method names and interned texts the engine compares with,
  // rebuilt for each program generation (see flowConductor_engine.hpp).
  struct EngineKeys;
  std::shared_ptr<const EngineKeys> engineKeys();
  std::shared_ptr<const EngineKeys> engineKeys_;
  std::uint64_t engineKeysGeneration_ = ~std::uint64_t(0);
  void runSystemFunc(py::handle node);
  // The value of a plain value cell through its direct entry, read into
  // `out` (true); false, with nothing read, for any other object or before
  // the engine has run.
  bool directCellValue(PyObject* cell, py::object& out);
  // Key of a node's child list, as the engine reads it in this generation.
  py::object childListKey();
};

}  // namespace qor::conductor
