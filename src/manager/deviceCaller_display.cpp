// Order display (a text over a TCP/IP link) and the motor axis functions,
// each one call on the motor link.
#include "deviceCaller_core.hpp"

namespace qor::devcaller {

using qor::Kind;

void orderUiSendData(py::handle uiComm, py::object slot, py::object ordernum) {
  qor::checkArg(slot, Kind::Str, "slot");
  qor::checkArg(ordernum, Kind::Int, "ordernum");
  // "$" slot number "%", nothing between slot and number
  py::str text = py::str("${}{}%").format(slot, ordernum);
  uiComm.attr("write")(text, py::int_(2));  // the result is not looked at
}

py::object motorCall(py::handle link, const char* method, std::initializer_list<py::handle> args,
                     std::initializer_list<const char*> names) {
  auto name = names.begin();
  for (py::handle a : args) qor::checkArg(a, Kind::Int, *name++);
  py::tuple call(args.size());
  std::size_t i = 0;
  for (py::handle a : args) call[i++] = py::reinterpret_borrow<py::object>(a);
  return link.attr(method)(*call);
}

}  // namespace qor::devcaller
