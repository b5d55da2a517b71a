// Coffee machine operations over the radio link: requests go out as hex
// texts of the host's DelonghiPacket; replies come back as byte arrays and
// are compared whole with DelonghiPacket members.
#include <string>

#include "deviceCaller_core.hpp"

namespace qor::devcaller {

namespace {

using qor::Kind;

py::object packet(const char* name) {
  return host().member("const.delonghiPacket", "DelonghiPacket", name);
}
py::object stateCode(const char* name) {
  return host().member("const.delonghiState", "DelonghiState", name);
}

// Equal content of a received packet and a packet constant.  A constant
// given as text stands for the bytes its hex digits spell (as requests are
// written); one given as bytes is compared as it is.
bool samePacket(py::handle received, py::handle member) {
  py::object expected = py::reinterpret_borrow<py::object>(member);
  if (PyUnicode_Check(member.ptr())) {
    try {
      expected = py::module_::import("builtins").attr("bytes").attr("fromhex")(member);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return false;  // not hex: no packet can equal it
    }
  }
  int eq = PyObject_RichCompareBool(received.ptr(), expected.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// The link's received packet: a byte array, or None when nothing came.
py::object readPacket(py::handle link) {
  py::object data = link.attr("read")();
  qor::checkValue(data, Kind::ByteArray);
  return data;
}

struct BrewTexts {
  const char* request;  // DelonghiPacket member
  const char* empty;    // resend after five empty polls
  const char* wrong;    // resend after another reply
  bool showReply;       // the wrong-reply line ends with the reply
  const char* success;
};

const BrewTexts& brewTexts(Brew which) {
  static const char* const kAmericanoEmpty = "아메리카노 추출 명령 재전송(None)";
  static const char* const kAmericanoWrong = "아메리카노 추출 명령 재전송(response) ";
  static const char* const kAmericanoDone = "아메리카노 추출 명령 전송 성공!";
  static const BrewTexts kTexts[] = {
      {"REQ_BREW_ESPRESSO", "에스프레소 추출 명령 재전송", "에스프레소 추출 명령 재전송", false,
       "에스프레소 추출 명령 전송 성공!"},
      {"REQ_BREW_AMERICANO", kAmericanoEmpty, kAmericanoWrong, true, kAmericanoDone},
      {"REQ_BREW_HOT_WATER", kAmericanoEmpty, kAmericanoWrong, true, kAmericanoDone},
  };
  return kTexts[static_cast<int>(which)];
}

// Status packets in the order they are compared, with their state codes.
struct StatusRow {
  const char* packet;
  const char* code;
};
const StatusRow kStatusRows[] = {
    {"STATUS_READY", "READY"},
    {"STATUS_OFF_POWER", "ERR_POWERED_OFF"},
    {"STATUS_OFF_POWER_2", "ERR_POWERED_OFF"},
    {"STATUS_OFF_POWER_3", "ERR_POWERED_OFF"},
    {"STATUS_OFF_POWER_4", "ERR_POWERED_OFF"},
    {"STATUS_OFF_POWER_5", "ERR_POWERED_OFF"},
    {"STATUS_OFF_POWER_6", "ERR_POWERED_OFF"},
    {"STATUS_OPEN_WATER_TANK", "ERR_OPENED_WATER_TANK"},
    {"STATUS_EMPTY_WATER", "ERR_EMPTY_WATER"},
    {"STATUS_EMPTY_WATER_2", "ERR_EMPTY_WATER"},
    {"STATUS_FULL_GROUNDS_CONTAINER", "ERR_FULL_GROUNDS"},
    {"STATUS_OPEN_GROUNDS_CONTAINER", "ERR_OPENED_GROUNDS_CONTAINER"},
    {"STATUS_OPEN_GROUNDS_CONTAINER_2", "ERR_OPENED_GROUNDS_CONTAINER"},
    {"STATUS_OPEN_GROUNDS_CONTAINER_3", "ERR_OPENED_GROUNDS_CONTAINER"},
    {"STATUS_BREWING", "BREWING"},
    {"STATUS_EMPTY_COFFEE_BEANS", "ERR_EMPTY_COFFEE_BEANS"},
    {"STATUS_EMPTY_COFFEE_BEANS_2", "ERR_EMPTY_COFFEE_BEANS"},
};

bool textIs(py::handle list, Py_ssize_t i, const char* text) {
  int eq = PyObject_RichCompareBool(PyList_GET_ITEM(list.ptr(), i), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

}  // namespace

void brew(Brew which, py::handle link) {
  const BrewTexts& t = brewTexts(which);
  py::object request = packet(t.request);
  link.attr("write")(request);
  int polls = 0;
  link.attr("clearReadPacket")();
  while (host().running()) {
    py::object data = readPacket(link);
    if (data.is_none()) {
      qor::sleepSeconds(0.1);
      if (++polls == 5) {
        polls = 0;
        host().logPrint(std::string(t.empty));
        link.attr("write")(request);
      }
      continue;
    }
    if (samePacket(data, packet("RESPONSE_BREW_CMD"))) {
      host().logPrint(std::string(t.success));
      return;
    }
    std::string line = t.wrong;
    if (t.showReply) line += std::string(py::repr(data));
    host().logPrint(line);
    link.attr("write")(request);
    link.attr("clearReadPacket")();
  }
}

void wakeup(py::handle link) { link.attr("write")(packet("REQ_WAKE_UP")); }

py::object getDelonghiState(py::handle link) {
  py::object request = packet("REQ_DELONGHI_STATE");
  link.attr("write")(request);
  int polls = 0;
  link.attr("clearReadPacket")();
  while (host().running()) {
    py::object data = readPacket(link);
    if (!data.is_none()) return data;
    qor::sleepSeconds(0.2);
    if (++polls == 5) {
      polls = 0;
      link.attr("write")(request);
    }
  }
  return py::none();
}

py::object generateDelonghiStateCode(py::object statusData) {
  qor::checkArg(statusData, Kind::ByteArray, "statusData", true);
  if (statusData.is_none()) return stateCode("NOT_READY");
  for (const StatusRow& row : kStatusRows)
    if (samePacket(statusData, packet(row.packet))) return stateCode(row.code);
  py::object texts =
      host().cls("hulutils.commonKit", "CommonKit").attr("convertBytesToStrList")(statusData);
  host().logPrint("packet data is : " + std::string(py::repr(texts)));
  if (PyList_Check(texts.ptr()) && PyList_GET_SIZE(texts.ptr()) >= 8 && textIs(texts, 5, "05") &&
      textIs(texts, 7, "04"))
    return stateCode("ERR_POLLUTION");
  return stateCode("NOT_READY");
}

py::object getDelonghiStateCode(py::handle link) {
  return generateDelonghiStateCode(getDelonghiState(link));
}

bool isDelonghiIdle(py::handle link) {
  py::object code = getDelonghiStateCode(link);
  int eq = PyObject_RichCompareBool(code.ptr(), stateCode("READY").ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

}  // namespace qor::devcaller
