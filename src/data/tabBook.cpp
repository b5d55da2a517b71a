// tabBook: the list of open order cups (OrderItem) and its handler.
//
// Concurrency: the handler's list is shared by several threads and has no lock
// of its own; the GIL is its lock.  No operation hands the GIL over on purpose
// while it works on the list: queries and updates walk a snapshot of the list
// taken in one step, additions and removals change it in one step, and the
// messages are written only once the list work is done.

#include <qor_support.hpp>
#include <array>

namespace py = pybind11;
using qor::Kind;

namespace {

// The module's link to the host, set up in the module init before any class is bound.
// updateOrderState and removeOrderItem write their log lines through it.
qor::HostRef g_host;

// orderState and makeMachine start at -1 for every new cup, and makeItem sets the other five. The
// Python attributes write straight to these fields with no kind check, so a field may hold any
// object after construction.
struct OrderItem {
  py::object orderId, orderNumber, menuId;  // integers
  py::object orderPhoneInfo, mbrushPrintType;  // texts
  py::object orderState = py::int_(-1);
  py::object makeMachine = py::int_(-1);

  // All seven fields are visited, because the writable attributes let Python store any object
  // here, including one that refers back to this cup.
  int gcTraverse(visitproc visit, void* arg) {
    for (auto* f : fields()) Py_VISIT(f->ptr());
    return 0;
  }
  void gcClear() {
    // None rather than a null object, so repr and the attribute getters still find a value after a
    // clear.
    for (auto* f : fields()) *f = py::none();
  }
  // traverse and clear both use this one list; a new field must be added here and the array size
  // raised with it.
  std::array<py::object*, 7> fields() {
    return {&orderId, &orderNumber, &menuId, &orderPhoneInfo, &mbrushPrintType, &orderState,
            &makeMachine};
  }
};

// The text of each part (str() of an object), joined as one Python text:
// host texts go into the lines as they are, never through UTF-8.
py::str join(const char* separator, const py::list& texts) {
  // PyUnicode_Join accepts only str elements, which is why cat passes every part through textOf
  // first.
  PyObject* joined = PyUnicode_Join(py::str(separator).ptr(), texts.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}
py::str textOf(const char* literal) { return py::str(literal); }
py::str textOf(py::handle value) { return py::str(value); }
// Each part becomes a text, a C literal as it is or a value through str(), and the parts are
// joined with no separator, e.g. cat("id ", 5) gives "id 5".
template <class... P>
py::str cat(const P&... parts) {
  py::list texts;
  (texts.append(textOf(parts)), ...);
  return join("", texts);
}

// This is Python's ==, so an int 3 equals another int 3 and the same object always equals itself.
// An error raised by __eq__ comes back as an exception.
bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The fields are listed in a fixed order that differs from the declaration: menuId and orderState
// come first, e.g. OrderItem(menuId=7, orderState=-1, orderId=12, ...).
py::str repr(const OrderItem& c) {
  return cat("OrderItem(menuId=", c.menuId, ", orderState=", c.orderState, ", orderId=", c.orderId,
             ", orderNumber=", c.orderNumber, ", orderPhoneInfo=", c.orderPhoneInfo,
             ", mbrushPrintType=", c.mbrushPrintType, ", makeMachine=", c.makeMachine, ")");
}

// One line to sys.stdout, as print(text) does.
void printLine(const py::str& text) {
  // This is a borrowed reference. When sys.stdout is missing or None, the line is dropped without
  // an error.
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out && out != Py_None) py::handle(out).attr("write")(cat(text, "\n"));
}

// All five checks run before any field is set, so a wrong kind raises before a cup exists.
// orderState and makeMachine keep their -1 defaults.
OrderItem makeItem(py::object orderId, py::object orderNumber, py::object menuId,
                   py::object orderPhoneInfo, py::object mbrushPrintType) {
  qor::checkArg(orderId, Kind::Int, "orderId");
  qor::checkArg(orderNumber, Kind::Int, "orderNumber");
  qor::checkArg(menuId, Kind::Int, "menuId");
  qor::checkArg(orderPhoneInfo, Kind::Str, "orderPhoneInfo");
  qor::checkArg(mbrushPrintType, Kind::Str, "mbrushPrintType");
  OrderItem c;
  c.orderId = std::move(orderId);
  c.orderNumber = std::move(orderNumber);
  c.menuId = std::move(menuId);
  c.orderPhoneInfo = std::move(orderPhoneInfo);
  c.mbrushPrintType = std::move(mbrushPrintType);
  return c;
}

class OrderHandler {
 public:
  // A consistent copy of the list, taken in one step.  Its elements are the
  // cup objects themselves.
  py::list snapshot() const {
    // The slice copies the element pointers in one C call that runs no Python code. Loops over the
    // copy are therefore unaffected when cups are added or removed while they run.
    return py::reinterpret_steal<py::list>(
        PyList_GetSlice(items_.ptr(), 0, PyList_GET_SIZE(items_.ptr())));
  }
  // Raises a cast error if an element is not an OrderItem. The reference is valid only while the
  // Python object behind h is alive.
  static OrderItem& cup(py::handle h) { return h.cast<OrderItem&>(); }

  void add(py::object item) { items_.append(item); }

  // Removes the first element that is `item` itself; false if none is.
  bool remove(py::handle item) {
    // Matches by identity, not equality, so an equal-looking cup that is a different object is not
    // removed. Nothing between reading n and deleting the slot runs Python code, so the index
    // stays valid.
    Py_ssize_t n = PyList_GET_SIZE(items_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GET_ITEM(items_.ptr(), i) == item.ptr()) {
        if (PyList_SetSlice(items_.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
        return true;
      }
    }
    return false;
  }

  Py_ssize_t count() const { return PyList_GET_SIZE(items_.ptr()); }

  // The first cup in list order for which pred holds, or None.
  template <class Pred>
  py::object first(Pred pred) const {
    // The walk goes over a snapshot, because pred calls equal, which may run Python code.
    for (py::handle h : snapshot())
      if (pred(cup(h))) return py::reinterpret_borrow<py::object>(h);
    return py::none();
  }

  // Sets newState on every cup for which pred holds; true if any did.
  template <class Pred>
  bool setState(Pred pred, const py::object& newState) {
    // Every match changes, not just the first: with two cups of orderId 12, both get newState.
    bool any = false;
    for (py::handle h : snapshot()) {
      OrderItem& c = cup(h);
      if (pred(c)) {
        c.orderState = newState;
        any = true;
      }
    }
    return any;
  }

  int gcTraverse(visitproc visit, void* arg) {
    Py_VISIT(items_.ptr());
    return 0;
  }
  void gcClear() { items_ = py::list(); }

 private:
  // The elements are the Python OrderItem objects, whose references the handler holds.
  py::list items_;
};

void bindOrderItem(py::module_& m) {
  py::class_<OrderItem> cls(m, "OrderItem", qor::gcSupport<OrderItem>());
  // Construction goes through makeItem, so the Python constructor checks kinds, while the
  // attribute setters do not.
  cls.def(py::init(&makeItem), py::arg("orderId"), py::arg("orderNumber"), py::arg("menuId"),
          py::arg("orderPhoneInfo"), py::arg("mbrushPrintType"))
      .def_readwrite("orderId", &OrderItem::orderId)
      .def_readwrite("orderNumber", &OrderItem::orderNumber)
      .def_readwrite("menuId", &OrderItem::menuId)
      .def_readwrite("orderPhoneInfo", &OrderItem::orderPhoneInfo)
      .def_readwrite("mbrushPrintType", &OrderItem::mbrushPrintType)
      .def_readwrite("orderState", &OrderItem::orderState)
      .def_readwrite("makeMachine", &OrderItem::makeMachine)
      .def("__repr__", [](const OrderItem& c) { return repr(c); });
}

void bindOrderHandler(py::module_& m) {
  using H = OrderHandler;
  // gcSupport lets the collector reach items_ through gcTraverse.
  py::class_<H>(m, "OrderHandler", qor::gcSupport<H>())
      .def(py::init<>())
      .def("addOrderItem",
           [](H& h, py::object orderId, py::object orderNumber, py::object menuId,
              py::object orderPhoneInfo, py::object mbrushPrintType) {
             // kinds are tested by makeItem, before anything changes
             h.add(py::cast(makeItem(orderId, orderNumber, menuId, orderPhoneInfo,
                                     mbrushPrintType)));
           },
           py::arg("orderId"), py::arg("orderNumber"), py::arg("menuId"),
           py::arg("orderPhoneInfo"), py::arg("mbrushPrintType"))
      .def("updateOrderState",
           [](H&, py::object orderitem, py::object newState) {
             // Any object with orderState, orderId and menuId attributes is accepted, whether or
             // not it is in this handler's list. Only newState is checked.
             qor::checkArg(newState, Kind::Int, "newState");
             orderitem.attr("orderState") = newState;
             g_host.logLog(cat("Updated orderState for OrderId ", orderitem.attr("orderId"), " to ",
                               newState, " // Menu : ", orderitem.attr("menuId"), " "));
           },
           py::arg("orderitem"), py::arg("newState"))
      .def("updateOrderStateByOrderId",
           [](H& h, py::object orderId, py::object newState) {
             qor::checkArg(orderId, Kind::Int, "orderId");
             qor::checkArg(newState, Kind::Int, "newState");
             // Both kinds are checked before the list is walked. The message is printed only when
             // no cup matched.
             if (!h.setState([&](OrderItem& c) { return equal(c.orderId, orderId); }, newState))
               printLine(cat("No OrderItems found with OrderId ", orderId, "."));
           },
           py::arg("orderId"), py::arg("newState"))
      .def("updateOrderStateByOrderIDandState",
           [](H& h, py::object orderId, py::object currentState, py::object newState) {
             qor::checkArg(orderId, Kind::Int, "orderId");
             qor::checkArg(currentState, Kind::Int, "currentState");
             qor::checkArg(newState, Kind::Int, "newState");
             // A cup must match both id and state. For example, with cups (12, state 2) and (12,
             // state 3), the call (12, 2, 4) changes only the first.
             bool any = h.setState(
                 [&](OrderItem& c) {
                   return equal(c.orderId, orderId) && equal(c.orderState, currentState);
                 },
                 newState);
             if (!any)
               printLine(cat("No OrderItems found with OrderId ", orderId, " and currentState ",
                             currentState, "."));
           },
           py::arg("orderId"), py::arg("currentState"), py::arg("newState"))
      .def("removeOrderItem",
           [](H& h, py::object orderitem) {
             // The removal runs before the log line so the line can report its result. orderId and
             // menuId are read from the passed object even when it was not in the list.
             bool removed = h.remove(orderitem);
             g_host.logPrint(cat("OrderItem with orderId ", orderitem.attr("orderId"), " (",
                                 orderitem.attr("menuId"), ") ",
                                 removed ? "removed successfully." : "not found in the list."));
           },
           py::arg("orderitem"))
      .def("listOrderItems",
           [](H& h, py::object return_str) {
             // header, the cups' texts one per line, footer
             py::list lines;
             // The header alone means no cup was listed, and in that case an empty line goes
             // between header and footer.
             lines.append(py::str("=== Current Order Items ==="));
             for (py::handle c : h.snapshot()) lines.append(repr(H::cup(c)));
             if (lines.size() == 1) lines.append(py::str(""));  // no cups: an empty line
             lines.append(py::str("==========================="));
             py::str out = join("\n", lines);
             // return_str is judged by Python truth. A false value prints the text and returns it
             // too, while a true value only returns it.
             int wanted = PyObject_IsTrue(return_str.ptr());
             if (wanted < 0) throw py::error_already_set();
             if (!wanted) printLine(out);
             return out;
           },
           py::arg("return_str") = false)
      .def("getOrderItemById",
           [](H& h, py::object orderId) {
             qor::checkArg(orderId, Kind::Int, "orderId");
             return h.first([&](OrderItem& c) { return equal(c.orderId, orderId); });
           },
           py::arg("orderId"))
      .def("getOrderItemByState",
           [](H& h, py::object state) -> py::object {
             // Only a strictly smaller orderId replaces best, so ties keep the earlier cup. With
             // matching cups of ids 9, 4, 4 in list order, the first cup with 4 is returned.
             qor::checkArg(state, Kind::Int, "state");
             // the smallest order id; of its cups, the first in list order
             py::object best = py::none();
             for (py::handle e : h.snapshot()) {
               OrderItem& c = H::cup(e);
               if (!equal(c.orderState, state)) continue;
               if (best.is_none()) {
                 best = py::reinterpret_borrow<py::object>(e);
                 continue;
               }
               // This uses Python's <, and an error from the comparison is raised.
               int lt = PyObject_RichCompareBool(c.orderId.ptr(), H::cup(best).orderId.ptr(), Py_LT);
               if (lt < 0) throw py::error_already_set();
               if (lt) best = py::reinterpret_borrow<py::object>(e);
             }
             return best;
           },
           py::arg("state"))
      .def("getOrderItemByIdAndState",
           [](H& h, py::object orderId, py::object state) {
             // Returns the first match in list order, or None.
             qor::checkArg(orderId, Kind::Int, "orderId");
             qor::checkArg(state, Kind::Int, "state");
             return h.first([&](OrderItem& c) {
               return equal(c.orderId, orderId) && equal(c.orderState, state);
             });
           },
           py::arg("orderId"), py::arg("state"))
      .def("getOrderItemByIdMenuStateExcept",
           [](H& h, py::object orderId, py::object exceptState) {
             // The cup's state must differ from except_state. The keyword's name is used in the
             // error text.
             qor::checkArg(orderId, Kind::Int, "orderId");
             qor::checkArg(exceptState, Kind::Int, "except_state");
             return h.first([&](OrderItem& c) {
               return equal(c.orderId, orderId) && !equal(c.orderState, exceptState);
             });
           },
           py::arg("orderId"), py::arg("except_state"))
      .def("getOrderCount", [](H& h) { return h.count(); })
      .def("getMenuIdsByOrderId",
           [](H& h, py::object orderId) {
             // Menu ids come in list order with duplicates kept, and the result is an empty list
             // when no cup matches.
             qor::checkArg(orderId, Kind::Int, "orderId");
             py::list ids;
             for (py::handle e : h.snapshot()) {
               OrderItem& c = H::cup(e);
               if (equal(c.orderId, orderId)) ids.append(c.menuId);
             }
             return ids;
           },
           py::arg("orderId"));
}

}  // namespace

// initSupport and the host link are set up before the classes are bound.
PYBIND11_MODULE(tabBook, m) {
  qor::initSupport();
  g_host.init(m);
  bindOrderItem(m);
  bindOrderHandler(m);
}
