// FlowConductor, node interpreter: typed values, look-ups, and the keys the
// engine reads from the host's constant classes (EngineKeys, once per
// program generation).
#include "flowConductor_engine.hpp"

namespace qor::conductor {

namespace engine {

// Interns the text, so equal names share one object; the returned object owns the new reference.
py::object internStr(const char* text) { return steal(PyUnicode_InternFromString(text)); }

// Sets a TypeError that names the value's actual type, cut to 200 characters, then leaves through
// fail(); e.g. expected("list", 5) reads "Expected list, got int".
void expected(const char* kind, PyObject* v) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", kind, Py_TYPE(v)->tp_name);
  fail();
}

// The key is wrapped in a one-item tuple so that a key which is itself a tuple is shown whole
// rather than taken as the exception's argument list. If packing fails, that error stays set and
// fail() still runs.
void keyError(PyObject* key) {
  PyObject* t = PyTuple_Pack(1, key);
  if (t) {
    PyErr_SetObject(PyExc_KeyError, t);
    Py_DECREF(t);
  }
  fail();
}

// An error already raised during the lookup, such as one from the key's hash or comparison, wins
// over the plain KeyError.
void missingItem(PyObject* key) {
  if (PyErr_Occurred()) fail();
  keyError(key);
}

void indexError() {
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  fail();
}

// Exact dicts use the dict membership test; anything else goes through the sequence protocol. A
// negative result means Python raised, so the call fails.
bool hasKey(PyObject* obj, PyObject* key) {
  int r = PyDict_CheckExact(obj) ? PyDict_Contains(obj, key) : PySequence_Contains(obj, key);
  if (r < 0) fail();
  return r == 1;
}

// A one-byte text is searched directly ("Array" is ASCII, so its bytes
// match exactly where its characters do).
bool containsArray(PyObject* text, PyObject* word) {
  // Both values must be exact str objects of one-byte kind; a subclass, or any text holding a
  // wider character, takes the general containment path below.
  if (PyUnicode_CheckExact(text) && PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND &&
      PyUnicode_CheckExact(word) && PyUnicode_KIND(word) == PyUnicode_1BYTE_KIND) {
    std::string_view hay(static_cast<const char*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text));
    std::string_view needle(static_cast<const char*>(PyUnicode_DATA(word)), PyUnicode_GET_LENGTH(word));
    return hay.find(needle) != std::string_view::npos;
  }
  int r = PySequence_Contains(text, word);
  if (r < 0) fail();
  return r == 1;
}

std::string strOf(PyObject* v) { return utf8(steal(PyObject_Str(v)).ptr()); }

void sleepTenth() { sleepSeconds(0.1); }
void logLine(const std::string& text) { host().logPrint(text); }

// Serialises through the json module held in the keys, with ensure_ascii off so non-ASCII
// characters stay as written rather than as escapes.
std::string textForm(const Keys_& k, PyObject* v) {
  py::dict kw;
  kw["ensure_ascii"] = py::bool_(false);
  PyObject* dumps = PyObject_GetAttr(k.json.ptr(), k.n.dumps.ptr());
  if (!dumps) fail();
  py::object f = steal(dumps);
  py::tuple args = py::make_tuple(borrow(v));
  PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kw.ptr());
  if (r) return utf8(steal(r).ptr());
  // a value JSON cannot write; exit requests and interrupts pass
  if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
  PyErr_Clear();
  // Falls back to str(v); e.g. a set {1, 2}, which JSON cannot write, comes out as "{1, 2}".
  return strOf(v);
}

// Compares the value as text against the three tree names in turn; any other value yields
// TreeNone.
Tree treeOf(const Keys_& k, PyObject* treeType) {
  if (textEq(treeType, k.z.TREE_PROGRAM.ptr())) return TreeProgram;
  if (textEq(treeType, k.z.TREE_EVENT.ptr())) return TreeEvent;
  if (textEq(treeType, k.z.TREE_FUNC.ptr())) return TreeFunc;
  return TreeNone;
}

// Equivalent to list[start:end] with no step, so None bounds and negative indices behave as they
// do in Python.
py::object sliceOf(PyObject* list, PyObject* start, PyObject* end) {
  py::object sl = steal(PySlice_New(start, end, nullptr));
  return steal(PyObject_GetItem(list, sl.ptr()));
}

}  // namespace engine

using namespace engine;

// Builds the key set once per generation. A set from an older generation is replaced by a new
// object rather than updated, so holders of the old shared_ptr keep a consistent snapshot.
std::shared_ptr<const FlowConductor::EngineKeys> FlowConductor::engineKeys() {
  if (engineKeys_ && engineKeysGeneration_ == generation) return engineKeys_;
  auto k = std::make_shared<EngineKeys>();
  HostRef& h = host();
  auto zan = h.cls("const.zanJsonKeyword", "ZANJsonKeyword");
// Each name in QOR_ZAN_KEYS is read as the same-named attribute of the keyword class.
#define QOR_READ(name) k->z.name = zan.attr(#name);
  QOR_ZAN_KEYS(QOR_READ)
#undef QOR_READ
  auto cmd = h.cls("const.commandId", "CommandId");
  // The IF/ELIF/ELSE/BREAK ids are the module's constants when it has them.
  py::object mod = h.module("manager.flowConductor");
  // Uses the module's constant when it has one, otherwise the member of the same name on the
  // command class.
  auto modConst = [&](const char* constName, const char* member) {
    return py::hasattr(mod, constName) ? mod.attr(constName) : cmd.attr(member);
  };
  k->cmd.ASSIGNMENT = cmd.attr("ASSIGNMENT");
  k->cmd.IF = modConst("_CMD_IF", "IF");
  k->cmd.ELIF = modConst("_CMD_ELIF", "ELIF");
  k->cmd.ELSE = modConst("_CMD_ELSE", "ELSE");
  k->cmd.LOOP = cmd.attr("LOOP");
  k->cmd.BREAK = modConst("_CMD_BREAK", "BREAK");
  k->cmd.WAIT = cmd.attr("WAIT");
  k->cmd.CALLFUNC = cmd.attr("CALLFUNC");
  k->cmd.TERMINATE = cmd.attr("TERMINATE");
  k->cmd.READ = cmd.attr("READ");
  k->cmd.WRITE = cmd.attr("WRITE");
#define QOR_NAME(name) k->n.name = internStr(#name);
  QOR_NAMES(QOR_NAME)
#undef QOR_NAME
  auto vat = h.cls("const.valueAssignType", "ValueAssignType");
  k->assignInput = vat.attr("INPUT");
  k->assignVar = vat.attr("VAR");
  auto lt = h.cls("const.loopType", "LoopType");
  k->loopCount = lt.attr("COUNT");
  k->loopVar = lt.attr("VAR");
  k->loopAlways = lt.attr("ALWAYS");
  auto wt = h.cls("const.waitType", "WaitType");
  k->waitTime = wt.attr("TIME");
  k->waitCondition = wt.attr("CONDITION");
  auto op = h.cls("const.operator", "Operator");
  // The two arrays are paired by index: operators[i] goes with symbols[i], e.g. index 2 is
  // BIG_OR_EQUAL with ">=".
  const char* opNames[6] = {"EQUAL", "NOT_EQUAL", "BIG_OR_EQUAL", "SMALL_OR_EQUAL", "BIG", "SMALL"};
  const char* symbols[6] = {"==", "!=", ">=", "<=", ">", "<"};
  for (int i = 0; i < 6; ++i) {
    k->operators[i] = op.attr(opNames[i]);
    k->symbols[i] = internStr(symbols[i]);
  }
  auto pvt = h.cls("const.programVarType", "ProgramVarType");
  k->tModbus = pvt.attr("TYPE_MODBUS_TCP");
  k->tTcp = pvt.attr("TYPE_TCP_IP");
  k->tMqtt = pvt.attr("TYPE_MQTT");
  k->tMelsec = pvt.attr("TYPE_MELSEC_PLC");
  k->tBle = pvt.attr("TYPE_BLE");
  auto sfn = h.cls("const.sysFuncName", "SysFuncName");
  const char* sysNames[] = {
#define QOR_STR(name) #name,
      QOR_SYS_FUNCS(QOR_STR)};
  // sysNames is indexed up to SYS_FUNC_COUNT, so the macro list must supply at least that many
  // names.
  for (int i = 0; i < SYS_FUNC_COUNT; ++i) {
    k->sysFuncs[i] = sfn.attr(sysNames[i]);
    k->sysMethods[i] = internStr(sysFuncMethod(i));
  }
  auto sfk = h.cls("const.sysFuncKeyword", "SysFuncKeyword");
  const char* kwNames[] = {QOR_SYS_KEYWORDS(QOR_STR)};
#undef QOR_STR
  for (int i = 0; i < SYS_KW_COUNT; ++i) k->sysKeywords[i] = sfk.attr(kwNames[i]);
  k->empty = internStr("");
  k->array = internStr("Array");
  k->assignTypeKey = internStr("assignType");
  k->minusOne = steal(PyLong_FromLong(-1));
  k->json = py::module_::import("json");
  // the value cell's direct entries, when its module loads and publishes
  // them (else the cells' methods are called)
  const CellApi* api = nullptr;
  // Any ordinary failure leaves api null, which disables direct cell reads. Such failures include
  // the module failing to load, a missing _cellApi attribute, or a capsule under another name.
  try {
    k->cellModule = h.module("variable.valueCell");
    if (PyObject* capsule = PyObject_GetAttrString(k->cellModule.ptr(), "_cellApi")) {
      api = static_cast<const CellApi*>(PyCapsule_GetPointer(capsule, kCellApiName));
      Py_DECREF(capsule);
    }
    if (!api) fail();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // exit requests and interrupts pass
    api = nullptr;
  }
  k->cells.reset(api);
  // The cache is assigned only after every read has succeeded. A throw part-way through therefore
  // leaves the previous key set and its generation in place.
  engineKeys_ = std::move(k);
  engineKeysGeneration_ = generation;
  return engineKeys_;
}

// Copies the shared_ptr first so the key set stays alive for the call even if it is replaced
// meanwhile. Returns false, leaving out untouched, when no key set exists or cells.current gives
// no entry for this cell.
bool FlowConductor::directCellValue(PyObject* cell, py::object& out) {
  std::shared_ptr<const EngineKeys> k = engineKeys_;
  const CellApi* a = k ? k->cells.current(cell) : nullptr;
  if (!a) return false;
  out = steal(a->getValue(cell));
  return true;
}

py::object FlowConductor::childListKey() {
  // Refreshes stale keys first, so the child-list key comes from the current generation's
  // constants.
  if (!engineKeys_ || engineKeysGeneration_ != generation) engineKeys();
  return engineKeys_->z.DEFAULT_CHILD_NODE_LIST;
}

}  // namespace qor::conductor
