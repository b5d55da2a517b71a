/*
 * Implements RegisterLink, the Modbus TCP variable seen from Python, on top of Client. connect
 * checks the address and port, installs a new Client as current and opens it, firing
 * COMM_VAR_FAILED_TO_CONNECT on failure. write and read each hold the process-wide request lock
 * for their whole run. Under it they get the client through readyClient, which may re-open it or
 * fire COMM_VAR_DISCONNECTED. They then match the function code against ModbusFuncCode and convert
 * and range-check the arguments. Finally they run the network call with the GIL released.
 */
#include "registerLink_link.hpp"

#include <modbus.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace qor::reglink {

using qor::Kind;

namespace {

// The process-wide request lock (a threading.Lock), made at module init and
// never destroyed: threads may use it until the process ends.
PyObject* g_modbusLock = nullptr;

// Holds the request lock for one scope.  Waiting for it releases the GIL
// (threading.Lock.acquire does).
class RequestLock {
 public:
  RequestLock() { py::handle(g_modbusLock).attr("acquire")(); }
  // Releases through the C API because a destructor must not throw. A failed release is reported
  // as unraisable instead.
  ~RequestLock() {
    PyObject* r = PyObject_CallMethod(g_modbusLock, "release", nullptr);
    if (!r) PyErr_WriteUnraisable(g_modbusLock);
    Py_XDECREF(r);
  }
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;
};

// Sets the Python exception and throws error_already_set, so pybind11 passes that exception to the
// Python caller.
[[noreturn]] void raise(PyObject* kind, const char* text) {
  PyErr_SetString(kind, text);
  throw py::error_already_set();
}

// Index of the first ModbusFuncCode member (read now) equal to func, or -1.
int matchFunc(py::handle func, std::initializer_list<const char*> members) {
  py::object codes = host().cls("const.modbusFuncCode", "ModbusFuncCode");
  int index = 0;
  for (const char* member : members) {
    // The result is 1 for equal or identical objects and -1 when __eq__ raises; that error is
    // rethrown. For write, WRITE_SINGLE_COILS gives index 3.
    int r = PyObject_RichCompareBool(func.ptr(), codes.attr(member).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return index;
    ++index;
  }
  return -1;
}

long inRange(py::handle value, long low, long high, const char* what) {
  // PyNumber_Index accepts ints and objects with __index__ and raises TypeError for floats. A
  // value too large for a C long sets overflow and gets the same ValueError. For example, port
  // 70000 gives "port out of range (0 to 65535)".
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
  if (overflow || v < low || v > high) {
    std::string text = std::string(what) + " out of range (" + std::to_string(low) + " to " +
                       std::to_string(high) + ")";
    raise(PyExc_ValueError, text.c_str());
  }
  return v;
}

int address(py::handle memoryAddr) {
  return static_cast<int>(inRange(memoryAddr, 0, 65535, "memoryAddr"));
}

std::uint16_t registerValue(py::handle v) {
  return static_cast<std::uint16_t>(inRange(v, 0, 65535, "register value"));
}

bool coilValue(py::handle v) {
  // Any truthy value writes 1, so 2 or "x" set the coil. An error from __bool__ propagates.
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The values of writeData as they are now: converting a value may run Python
// code that changes the list, so the request is made from a snapshot.
py::tuple snapshot(py::handle writeData) {
  PyObject* items = PyList_AsTuple(writeData.ptr());
  if (!items) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(items);
}

// The one value of a single write (the first of the list).
py::handle singleValue(const py::tuple& values) {
  // A single write uses only the first item and ignores any others.
  if (values.empty()) raise(PyExc_IndexError, "writeData holds no value");
  return PyTuple_GET_ITEM(values.ptr(), 0);
}

void checkCount(std::size_t count, std::size_t most, const char* what) {
  // An empty list fails here with ValueError, after the values were converted.
  if (count < 1 || count > most) {
    std::string text = std::string(what) + " out of range (1 to " + std::to_string(most) + ")";
    raise(PyExc_ValueError, text.c_str());
  }
}

}  // namespace

HostRef& host() {
  // Allocated on the heap and leaked so that it outlives static destruction, by which time the
  // interpreter may be gone.
  static HostRef* h = new HostRef();  // plain C++ state, never destroyed
  return *h;
}

void initModbusLock(py::module_& m) {
  // The guard keeps a single lock even if init runs again, so every module object shares it.
  if (!g_modbusLock) {
    // release() hands the new reference to the global, which never gives it back.
    g_modbusLock = py::module_::import("threading").attr("Lock")().release().ptr();
  }
  m.attr("modbus_lock") = py::handle(g_modbusLock);
}

RegisterLink::RegisterLink(py::object eventCallback, py::object name)
    : name(std::move(name)), eventCallback_(std::move(eventCallback)) {}

RegisterLink::~RegisterLink() {
  // Drops this link's reference. A request still holding the shared_ptr keeps the Client alive
  // until it returns.
  setCurrent(nullptr);
  qor::logEndOfLife(host(), "RegisterLink instance is deleted.");
}


void RegisterLink::connect(py::handle self, py::object addr, py::object port) {
  qor::checkArg(addr, Kind::Str, "addr");
  qor::checkArg(port, Kind::Int, "port");
  // The old client is dropped before the arguments are checked. A connect that raises therefore
  // leaves no client, and later requests raise AttributeError.
  setCurrent(nullptr);

  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(addr.ptr(), &size);
  if (!text) throw py::error_already_set();
  // A strlen shorter than size means an embedded NUL, which would cut the host name passed on as a
  // C string.
  if (std::strlen(text) != static_cast<std::size_t>(size))
    raise(PyExc_ValueError, "embedded null character in addr");
  int portNum = static_cast<int>(inRange(port, 0, 65535, "port"));
  // The Client constructor throws standard exceptions, which pybind11 turns into ValueError or
  // RuntimeError.
  auto client = std::make_shared<Client>(std::string(text, static_cast<std::size_t>(size)), portNum);
  // The client becomes current before it is opened, so a request on another thread may already
  // take it. The Client's mutex serialises the two.
  setCurrent(client);

  int error = 0;
  // lastError is read inside the same GIL-free block, so the code logged belongs to this open.
  bool opened = qor::nogil([&] {
    bool ok = client->open();
    error = client->lastError();
    return ok;
  });
  if (opened) {
    host().logPrint("ModbusTCP Connected!!!");
    return;
  }
  host().logPrint("ModbusTCP 연결 실패: " + std::to_string(error));
  qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_FAILED_TO_CONNECT", self);
  client_.resetIf(client);
}

std::shared_ptr<Client> RegisterLink::readyClient(py::handle self, bool logReopen) {
  std::shared_ptr<Client> client = current();
  if (!client)
    raise(PyExc_AttributeError, "RegisterLink has no Modbus client (connect failed or was never called)");
  // the re-open rule: closed, a program running, a callback set
  if (qor::nogil([&] { return client->isOpen(); })) return client;
  if (!host().running() || eventCallback_.is_none()) return client;
  bool opened = qor::nogil([&] { return client->open(); });
  if (logReopen)
    host().logPrint(std::string("modbus TCP write - 재연결. 결과 : ") + (opened ? "True" : "False") + " ");
  if (opened) return client;
  // The null result makes write return False and read return None.
  qor::raiseLinkEvent(host(), eventCallback_, "COMM_VAR_DISCONNECTED", self);
  return nullptr;
}

py::object RegisterLink::write(py::handle self, py::object writeFunc, py::object memoryAddr,
                               py::object writeData) {
  qor::checkArg(writeFunc, Kind::Str, "writeFunc");
  qor::checkArg(memoryAddr, Kind::Int, "memoryAddr");
  qor::checkArg(writeData, Kind::List, "writeData");
  // The lock is held before readyClient, so a re-open, the argument conversion and the request
  // form one unit across every RegisterLink in the process.
  RequestLock held;
  std::shared_ptr<Client> client = readyClient(self, true);
  if (!client) return py::bool_(false);

  // The order of the names fixes which: 0 and 1 are the multiple writes, 2 and 3 the single ones.
  int which = matchFunc(writeFunc, {"WRITE_MULTI_REGISTERS", "WRITE_MULTI_COILS",
                                    "WRITE_SINGLE_REGISTERS", "WRITE_SINGLE_COILS"});
  if (which < 0) return py::bool_(false);
  int addr = address(memoryAddr);
  // The values are snapshotted before conversion, because registerValue and coilValue may run
  // Python code that changes the list.
  py::tuple items = snapshot(writeData);
  bool ok = false;
  if (which == 0) {
    std::vector<std::uint16_t> values;
    for (py::handle v : items) values.push_back(registerValue(v));
    // The upper bound is libmodbus's per-request maximum for register writes.
    checkCount(values.size(), MODBUS_MAX_WRITE_REGISTERS, "number of registers");
    ok = qor::nogil([&] { return client->writeRegisters(addr, values); });
  } else if (which == 1) {
    std::vector<std::uint8_t> values;
    for (py::handle v : items) values.push_back(coilValue(v) ? 1 : 0);
    checkCount(values.size(), MODBUS_MAX_WRITE_BITS, "number of coils");
    ok = qor::nogil([&] { return client->writeCoils(addr, values); });
  } else if (which == 2) {
    std::uint16_t value = registerValue(singleValue(items));
    ok = qor::nogil([&] { return client->writeRegister(addr, value); });
  } else {
    bool on = coilValue(singleValue(items));
    ok = qor::nogil([&] { return client->writeCoil(addr, on); });
  }
  return py::bool_(ok);
}

py::object RegisterLink::read(py::handle self, py::object readFunc, py::object memoryAddr,
                              py::object readSize) {
  qor::checkArg(readFunc, Kind::Str, "readFunc");
  qor::checkArg(memoryAddr, Kind::Int, "memoryAddr");
  qor::checkArg(readSize, Kind::Int, "readSize");
  RequestLock held;
  std::shared_ptr<Client> client = readyClient(self, false);
  if (!client) return py::none();

  int which = matchFunc(readFunc, {"READ_HOLDING_REGISTERS", "READ_COILS", "READ_INPUT_REGISTERS"});
  if (which < 0) return py::none();
  int addr = address(memoryAddr);
  // readSize runs from 1 to libmodbus's per-request maximum for its kind. For example, coils with
  // readSize 0 raise "number of coils out of range (1 to ...)".
  bool coils = which == 1;
  int count = static_cast<int>(inRange(readSize, 1, coils ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS,
                                       coils ? "number of coils" : "number of registers"));
  if (coils) {
    std::vector<std::uint8_t> bits;
    if (!qor::nogil([&] { return client->readCoils(addr, count, bits); })) return py::none();
    py::list out(bits.size());
    // libmodbus stores each coil as one byte, 0 or 1, which becomes a Python bool here.
    for (std::size_t i = 0; i < bits.size(); ++i) out[i] = py::bool_(bits[i] != 0);
    return std::move(out);
  }
  std::vector<std::uint16_t> regs;
  bool ok = qor::nogil([&] {
    return which == 0 ? client->readHoldingRegisters(addr, count, regs)
                      : client->readInputRegisters(addr, count, regs);
  });
  if (!ok) return py::none();
  py::list out(regs.size());
  for (std::size_t i = 0; i < regs.size(); ++i) out[i] = py::int_(regs[i]);
  return std::move(out);
}

// Visits both Python references the link holds, so the cyclic collector can find cycles through
// the callback or the name.
int RegisterLink::gcTraverse(visitproc visit, void* arg) {
  Py_VISIT(eventCallback_.ptr());
  Py_VISIT(name.ptr());
  return 0;
}

void RegisterLink::gcClear() {
  // Setting both to None breaks any cycle the collector found through them.
  eventCallback_ = py::none();
  name = py::none();
}

}  // namespace qor::reglink
