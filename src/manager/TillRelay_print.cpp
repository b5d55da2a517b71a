// TillRelay: print jobs for the printer and the printer state.
#include "TillRelay_relay.hpp"

namespace qor::till {

using qor::Kind;

namespace {

// A cup whose print type is not "text" costs this pause and publishes nothing.
constexpr double kNotTextPause = 1.0;  // print data for a cup not printed as text

// One printed segment: its text and a color given as a hex text.
py::dict segment(py::handle text, const char* color) {
  return message({{oxaKey("KEY_TEXT"), py::reinterpret_borrow<py::object>(text)},
                  {oxaKey("KEY_COLOR"), py::str(color)}});
}

}  // namespace

void TillRelay::publishOXAPrintData(py::object orderId, py::object orderMenuId) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  qor::checkArg(orderMenuId, Kind::Int, "orderMenuId");
  // The cup is looked up by orderId alone; orderMenuId only chooses the third line's words.
  py::object cup = orderHandler.attr("getOrderItemById")(orderId);
  if (cup.is_none()) {
    host().logPrint(cat("Order with ID ", orderId, " not found."));
    return;
  }
  py::object printType = cup.attr("mbrushPrintType");
  // Only a str equal to "text" goes on; any other type or value sleeps kNotTextPause and returns.
  if (!(PyUnicode_Check(printType.ptr()) && equal(printType, py::str("text")))) {
    qor::sleepSeconds(kNotTextPause);
    return;
  }
  struct Menu {
    const char* id;
    const char* first;
    const char* firstColor;
    const char* second;
  };
  // Menu ids are resolved through menuIdOf at every call, and the first matching entry wins.
  static const Menu menus[] = {{"HOT_AMERICANO", "Hot", "0xff0000", "Americano"},
                               {"ICE_AMERICANO", "Ice", "0x0000ff", "Americano"},
                               {"HOT_ESPRESSO", " ", "0xff0000", "Espresso"},
                               {"BEER", " ", "0x000000", "BEER"}};
  // A menu id missing from the table leaves both segments as empty black text.
  py::dict first = segment(py::str(""), "0x000000");
  py::dict second = segment(py::str(""), "0x000000");
  for (const Menu& m : menus) {
    if (equal(orderMenuId, menuIdOf(m.id))) {
      first = segment(py::str(m.first), m.firstColor);
      second = segment(py::str(m.second), "0x000000");
      break;
    }
  }
  auto line = [](std::initializer_list<py::dict> segments) {
    py::list l;
    for (const py::dict& s : segments) l.append(s);
    return l;
  };
  py::list msgLines;  // three lines, each a list of segments
  // For example, orderNumber 42 gives the line "No.42".
  msgLines.append(line({segment(cat("No.", py::str(cup.attr("orderNumber"))), "0x000000")}));
  // For example, a phone "01012345678" gives "5678"; a phone shorter than four characters is used
  // whole.
  msgLines.append(line({segment(lastFour(cup.attr("orderPhoneInfo")), "0x000000")}));
  // For HOT_AMERICANO, this line is "Hot" in red followed by "Americano" in black.
  msgLines.append(line({first, second}));
  publishLogged(oxaKey("TOPIC_MBRUSH_QOR"),
                message({{oxaKey("KEY_REQ_ID"), oxaKey("VALUE_SEND_DATA")},
                         {oxaKey("KEY_PRINTER_ID"), printerId_},
                         {oxaKey("KEY_ORDER_ID"), cup.attr("orderId")},
                         {oxaKey("KEY_PRINTER_MSG"), msgLines}}));
}

// Unlike the other messages, this one uses a literal topic and literal key names rather than host
// constants.
void TillRelay::publishOXAPrintStart(py::object orderid) {
  qor::checkArg(orderid, Kind::Int, "orderid");
  publishLogged(py::str("print/qor"), message({{"reqId", py::str("START_PRINT")},
                                               {"printerId", printerId_},
                                               {"orderId", orderid}}));
  // The stored printer state is cleared here; the printer-event thread sets it again when a
  // message with an event id arrives.
  printerState_ = py::none();
}

// Returns the latest printer event id after qor::checkValue tests it as a text.
py::object TillRelay::getOXAPrintState() const {
  py::object state = printerState_;
  qor::checkValue(state, Kind::Str);
  return state;
}

}  // namespace qor::till
