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

Engine::~Engine() {
  for (EntryMemo& e : memo_) Py_XDECREF(e.node);
}

Engine::EntryMemo& Engine::memoSlot(PyObject* node) {
  if ((memoUsed_ + 1) * 2 > memo_.size()) {
    std::vector<EntryMemo> old(std::max<std::size_t>(64, memo_.size() * 2));
    old.swap(memo_);
    for (EntryMemo& e : old)
      if (e.node) memo_[memoProbe(e.node)] = e;
  }
  EntryMemo& e = memo_[memoProbe(node)];
  if (!e.node) {
    Py_INCREF(node);
    e.node = node;
    ++memoUsed_;
  }
  return e;
}

namespace {
// Values whose comparison with False runs no Python code.
bool plainValue(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
         PyFloat_CheckExact(v);
}
}  // namespace

void Engine::enter(Tree tree, PyObject* node, bool runningTested) {
  if (!runningTested && runningIsFalse(k_)) return;
  long id;
  bool exact = PyDict_CheckExact(node);
  if (EntryMemo* m = exact ? memoOf(node) : nullptr) {
    id = m->id;
  } else {
    std::uint64_t tag = exact ? dictTag(node) : 0;
    py::object enabled = item(node, k_.z.DEFAULT_ENABLE.ptr());
    if (eqFalse(enabled.ptr())) return;
    py::object idObj = item(node, k_.z.DEFAULT_NODE_ID.ptr());
    expectIntStrict(idObj.ptr());
    int overflow = 0;
    id = PyLong_AsLongAndOverflow(idObj.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) fail();
    if (overflow) id = -1;  // an index error below
    else if (memoOn_ && exact && plainValue(enabled.ptr()) && dictTag(node) == tag) {
      EntryMemo& e = memoSlot(node);
      e.tag = tag;
      e.id = id;
      e.cmd = -2;
    }
  }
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
  if (id < 0 || static_cast<std::size_t>(id) >= depths->size()) indexError();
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
  int index;
  EntryMemo* m = PyDict_CheckExact(node) ? memoOf(node) : nullptr;
  if (m && m->cmd != -2) {
    index = m->cmd;
  } else {
    py::object cmdObj = item(node, k_.z.DEFAULT_CMD_ID.ptr());
    PyObject* cmd = cmdObj.ptr();
    expectText(cmd);
    index = dispatchIndex(cmd);
    if (m && dictTag(node) == m->tag) m->cmd = index;  // a text: no Python code ran
  }
  switch (index) {
    case 0: assignment(node); break;
    case 1: ifNode(tree, node, depth); break;
    case 2: elifNode(tree, node, depth); break;
    case 3: elseNode(tree, node, depth); break;
    case 4: loopNode(tree, node); break;
    case 5: fc_.doLoopBreak = true; break;
    case 6: waitNode(node); break;
    case 7: callFunc(node); break;
    case 8: host().setFlag("isRunningZANProgram", false); break;
    case 9: readNode(node); break;
    case 10: writeNode(node); break;
    default: break;  // any other command id: nothing
  }
}

// Position of the first command, in dispatch order, whose id equals cmd
// (a text or none), or -1.
int Engine::dispatchIndex(PyObject* cmd) {
  const auto& c = k_.cmd;
  const py::object* order[] = {&c.ASSIGNMENT, &c.IF,       &c.ELIF,      &c.ELSE,
                               &c.LOOP,       &c.BREAK,    &c.WAIT,      &c.CALLFUNC,
                               &c.TERMINATE,  &c.READ,     &c.WRITE};
  for (int i = 0; i < 11; ++i)
    if (textEq(cmd, order[i]->ptr())) return i;
  return -1;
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

// Routes each child of a child list, in order, while keepGoing() (which
// tests the running flag for false) holds before each child.  firstTested:
// the caller has just made the same test, with the GIL held since and no
// Python code run in between, so the flag cannot have changed before the
// first child.
template <class Cond>
void Engine::children(Tree tree, PyObject* list, Cond keepGoing, bool firstTested) {
  if (PyList_CheckExact(list)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (!(i == 0 && firstTested) && !keepGoing()) return;
      py::object child = borrow(PyList_GET_ITEM(list, i));
      route(tree, child.ptr(), true);
    }
    return;
  }
  forEach(list, [&](PyObject* child) {
    if (!keepGoing()) return false;
    route(tree, child, true);
    return true;
  });
}

void Engine::branch(Tree tree, PyObject* node) {
  py::object list = item(node, k_.z.DEFAULT_CHILD_NODE_LIST.ptr());
  children(tree, list.ptr(), [this] { return !runningIsFalse(k_); });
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
  memoOn_ = true;
  // The child list, read at every pass; taken again while the node is
  // unchanged (its dictionary's version tag).
  bool exact = PyDict_CheckExact(node);
  py::object list;
  std::uint64_t listTag = 0;
  bool listHolds = false;
  long long done = 0;
  while (always || done < count) {
    if (runningIsFalse(k_)) return;
    if (fc_.doLoopBreak) {
      fc_.doLoopBreak = false;
      return;
    }
    if (!listHolds || dictTag(node) != listTag) {
      std::uint64_t tag = exact ? dictTag(node) : 0;
      list = item(node, z.DEFAULT_CHILD_NODE_LIST.ptr());
      listHolds = exact && dictTag(node) == tag;
      listTag = tag;
    }
    // the pass test above is the first child's test, unless reading the
    // list ran Python code (a mapping that is not a plain dict)
    children(tree, list.ptr(), [this] { return !runningIsFalse(k_) && !fc_.doLoopBreak; },
             exact);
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
