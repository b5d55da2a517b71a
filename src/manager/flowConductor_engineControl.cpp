// FlowConductor, node interpreter: node entry and routing for the three
// trees, the pause gate, dispatch by command id and the control nodes
// (IF/ELIF/ELSE, LOOP, BREAK, WAIT, CALLFUNC, TERMINATE).
#include "flowConductor_engine.hpp"

namespace qor::conductor {

namespace engine {

// Spin loops hand the GIL over once a millisecond of running has passed.
// The GIL is released for a few microseconds, long enough for a thread that
// waits for it (the host's) to be woken and take it: a bare release and
// re-take lets this thread win the GIL back every time, and its frequent
// switches keep the interpreter from asking it to drop the GIL.
constexpr double kHandOverSeconds = 20e-6;
thread_local Clock::time_point t_lastHandOver{};

void handOver() {
  sleepSeconds(kHandOverSeconds);
  t_lastHandOver = Clock::now();
}

// ------------------------------------------------------------ node entry

void Engine::enter(Tree tree, PyObject* node, bool runningTested) {
  if (!runningTested && runningIsFalse(k_)) return;
  py::object enabled = item(node, k_.z.DEFAULT_ENABLE.ptr());
  if (eqFalse(enabled.ptr())) return;
  py::object idObj = item(node, k_.z.DEFAULT_NODE_ID.ptr());
  expectIntStrict(idObj.ptr());
  int overflow = 0;
  long id = PyLong_AsLongAndOverflow(idObj.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) fail();
  std::vector<long>* depths;
  switch (tree) {
    case TreeProgram:
      fc_.curProgramNodeId.store(id, std::memory_order_relaxed);
      depths = &fc_.programNodeDepthList;
      break;
    case TreeEvent:
      fc_.curEventNodeId.store(id, std::memory_order_relaxed);
      depths = &fc_.eventNodeDepthList;
      break;
    case TreeFunc:
      fc_.curFunctionNodeId.store(id, std::memory_order_relaxed);
      depths = &fc_.userFuncNodeDepthList;
      break;
    default: return;
  }
  if (overflow || id < 0 || static_cast<std::size_t>(id) >= depths->size()) indexError();
  long depth = (*depths)[id];
  spinTick(spin_);
  run(tree, node, depth);
}

void Engine::route(Tree tree, PyObject* child, bool runningTested) {
  if (!PyDict_CheckExact(child)) checkArg(child, Kind::Dict, "node");
  if (tree == TreeNone) return;
  enter(tree, child, runningTested);
}

void Engine::run(Tree tree, PyObject* node, long depth) {
  RecursionGuard guard;
  if (!pauseGate()) return;
  py::object cmdObj = item(node, k_.z.DEFAULT_CMD_ID.ptr());
  PyObject* cmd = cmdObj.ptr();
  expectText(cmd);
  // the first command, in dispatch order, whose id equals the node's; any
  // other command id: nothing
  const auto& c = k_.cmd;
  if (textEq(cmd, c.ASSIGNMENT.ptr())) assignment(node);
  else if (textEq(cmd, c.IF.ptr())) ifNode(tree, node, depth);
  else if (textEq(cmd, c.ELIF.ptr())) elifNode(tree, node, depth);
  else if (textEq(cmd, c.ELSE.ptr())) elseNode(tree, node, depth);
  else if (textEq(cmd, c.LOOP.ptr())) loopNode(tree, node);
  else if (textEq(cmd, c.BREAK.ptr())) fc_.doLoopBreak = true;
  else if (textEq(cmd, c.WAIT.ptr())) waitNode(node);
  else if (textEq(cmd, c.CALLFUNC.ptr())) callFunc(node);
  else if (textEq(cmd, c.TERMINATE.ptr())) host().setFlag("isRunningZANProgram", false);
  else if (textEq(cmd, c.READ.ptr())) readNode(node);
  else if (textEq(cmd, c.WRITE.ptr())) writeNode(node);
}

// Returns false when the node must not run: it was held at the gate and
// the program was stopped meanwhile.
bool Engine::pauseGate() {
  if (!pausedIsTrue(k_) || !runningIsTrue(k_)) return true;
  auto last = Clock::now();
  while (runningIsTrue(k_) && pausedIsTrue(k_)) {
    auto now = Clock::now();
    if (now - last > std::chrono::seconds(1)) {
      long id = fc_.curProgramNodeId.load(std::memory_order_relaxed);
      logLine("Paused in No." + std::to_string(id + 1) + " Node");
      last = now;
    }
    spinTick(spin_, 1);
  }
  return runningIsTrue(k_);
}

// ------------------------------------------------------------ IF chains

std::vector<char>* Engine::ifList(Tree tree) {
  switch (tree) {
    case TreeProgram: return &fc_.ifExecutionListInProgram;
    case TreeEvent: return &fc_.ifExecutionListInEvent;
    case TreeFunc: return &fc_.ifExecutionListInUserFunc;
    default: return nullptr;
  }
}

bool Engine::ifEntry(Tree tree, long depth) {
  auto* l = ifList(tree);
  if (!l) return false;
  if (depth < 0 || static_cast<std::size_t>(depth) >= l->size()) indexError();
  return (*l)[depth] != 0;
}

void Engine::setIfEntry(Tree tree, long depth, bool v) {
  auto* l = ifList(tree);
  if (!l) return;
  if (depth < 0 || static_cast<std::size_t>(depth) >= l->size()) indexError();
  (*l)[depth] = v;
}

// Routes each child of the node's child list, in order, while keepGoing()
// (which tests the running flag for false) holds before each child.
// firstTested: the caller has just made the same test, with the GIL held
// since and no Python code run in between, so the flag cannot have changed
// before the first child.
template <class Cond>
void Engine::children(Tree tree, PyObject* node, Cond keepGoing, bool firstTested) {
  py::object list = item(node, k_.z.DEFAULT_CHILD_NODE_LIST.ptr());
  if (PyList_CheckExact(list.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
      if (!(i == 0 && firstTested && PyDict_CheckExact(node)) && !keepGoing()) return;
      py::object child = borrow(PyList_GET_ITEM(list.ptr(), i));
      route(tree, child.ptr(), true);
    }
    return;
  }
  forEach(list.ptr(), [&](PyObject* child) {
    if (!keepGoing()) return false;
    route(tree, child, true);
    return true;
  });
}

void Engine::branch(Tree tree, PyObject* node) {
  children(tree, node, [this] { return !runningIsFalse(k_); });
}

void Engine::ifNode(Tree tree, PyObject* node, long depth) {
  bool r = condition(node);
  setIfEntry(tree, depth, r);
  if (r) branch(tree, node);
}

void Engine::elifNode(Tree tree, PyObject* node, long depth) {
  if (ifEntry(tree, depth)) return;
  bool r = condition(node);
  setIfEntry(tree, depth, r);
  if (r) branch(tree, node);
}

void Engine::elseNode(Tree tree, PyObject* node, long depth) {
  if (!ifEntry(tree, depth)) branch(tree, node);
}

// ------------------------------------------------------------ LOOP, WAIT, CALLFUNC

void Engine::loopNode(Tree tree, PyObject* node) {
  const auto& z = k_.z;
  py::object type = textField(node, z.LOOP_TYPE);
  bool always = false;
  py::object countObj;
  if (textEq(type.ptr(), k_.loopCount.ptr())) {
    countObj = item(node, z.LOOP_COUNT.ptr());
  } else if (textEq(type.ptr(), k_.loopVar.ptr())) {
    countObj = getValue(named(node, z.LOOP_VAR_NAME).ptr());
  } else if (textEq(type.ptr(), k_.loopAlways.ptr())) {
    always = true;
  } else {
    return;
  }
  long long count = 0;
  if (!always) {
    expectIntStrict(countObj.ptr());
    int overflow = 0;
    count = PyLong_AsLongLongAndOverflow(countObj.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) fail();
    if (overflow > 0) always = true;  // more passes than can ever be made
    if (overflow < 0) count = 0;
  }
  long long done = 0;
  while (always || done < count) {
    if (runningIsFalse(k_)) return;
    if (fc_.doLoopBreak) {
      fc_.doLoopBreak = false;
      return;
    }
    // the pass test above is the first child's test
    children(tree, node, [this] { return !runningIsFalse(k_) && !fc_.doLoopBreak; }, true);
    ++done;
    spinTick(spin_);
  }
  // a BREAK that cut the last pass short is consumed by this loop
  if (done > 0 && fc_.doLoopBreak) fc_.doLoopBreak = false;
}

void Engine::waitNode(PyObject* node) {
  py::object kind = textField(node, k_.z.WAIT_OPTION);
  if (textEq(kind.ptr(), k_.waitTime.ptr())) {
    auto start = Clock::now();
    py::object t = item(node, k_.z.WAIT_TIME_VALUE.ptr());
    if (!PyFloat_Check(t.ptr()) && !PyLong_Check(t.ptr())) expected("float", t.ptr());
    double seconds = PyFloat_AsDouble(t.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) fail();
    for (;;) {
      if (runningIsFalse(k_)) return;
      std::chrono::duration<double> passed = Clock::now() - start;
      if (passed.count() > seconds) return;
      sleepTenth();
    }
  } else if (textEq(kind.ptr(), k_.waitCondition.ptr())) {
    for (;;) {
      if (condition(node)) return;
      if (runningIsFalse(k_)) return;
      sleepTenth();
    }
  }
}

void Engine::callFunc(PyObject* node) {
  py::object name = textField(node, k_.z.FUNC_NAME);
  py::object catalogue = call0(fc_.deviceCaller.ptr(), k_.n.getSysFuncList.ptr());
  NoArgMethod getFuncName(k_.n.getFuncName.ptr());
  bool system = !forEachItem(catalogue.ptr(), [&](PyObject* entry) {
    py::object funcName = getFuncName(entry);
    return !textEq(funcName.ptr(), name.ptr());
  });
  if (system) {
    fc_.runSystemFunc(node);
    return;
  }
  PyObject* fn = PyDict_GetItemWithError(fc_.userFuncList.ptr(), name.ptr());
  if (!fn) {
    if (PyErr_Occurred()) fail();
    return;
  }
  py::object callable = borrow(fn);
  steal(PyObject_CallNoArgs(callable.ptr()));
  fc_.curFunctionNodeId.store(-1, std::memory_order_relaxed);
}

}  // namespace engine

using namespace engine;

// ------------------------------------------------------------ class members

void FlowConductor::executeTargetTreeNode(py::handle treeType, py::handle node) {
  checkArg(treeType, Kind::Str, "treeType");
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Tree tree = treeOf(*k, treeType.ptr());
  if (tree != TreeNone) Engine(*this, *k).enter(tree, node.ptr());
}

void FlowConductor::executeProgramNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeProgram, node.ptr());
}

void FlowConductor::executeFuncNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeFunc, node.ptr());
}

void FlowConductor::executeEventNode(py::handle node) {
  checkArg(node, Kind::Dict, "node");
  auto k = engineKeys();
  Engine(*this, *k).enter(TreeEvent, node.ptr());
}

void FlowConductor::executeNode(py::handle treeType, py::handle node, long nodeDepth) {
  auto k = engineKeys();
  Engine(*this, *k).run(treeOf(*k, treeType.ptr()), node.ptr(), nodeDepth);
}

}  // namespace qor::conductor
