import pytest

from Qor.data.tabBook import OrderHandler, OrderItem

HEADER = "=== Current Order Items ==="
FOOTER = "=" * 27


@pytest.fixture
def book():
    """Order 7 (menus 1, 2) added before order 5 (menus 3, 3)."""
    h = OrderHandler()
    for order_id, menu in ((7, 1), (7, 2), (5, 3), (5, 3)):
        h.addOrderItem(orderId=order_id, orderNumber=order_id * 10, menuId=menu,
                       orderPhoneInfo="0000", mbrushPrintType="text")
    return h


def test_new_handler_is_empty(capsys):
    h = OrderHandler()
    assert h.getOrderCount() == 0 and h.getMenuIdsByOrderId(1) == []
    assert h.getOrderItemById(1) is None and h.getOrderItemByState(-1) is None
    assert h.getOrderItemByIdAndState(1, -1) is None
    assert h.getOrderItemByIdMenuStateExcept(1, 0) is None
    assert h.listOrderItems(True) == f"{HEADER}\n\n{FOOTER}"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("phone", ["0000", "01\udc80"])  # any text the host hands over
def test_cup_text_and_fields(phone):
    cup = OrderItem(42, 3, 7, phone, "text")
    assert repr(cup) == str(cup) == (
        "OrderItem(menuId=7, orderState=-1, orderId=42, orderNumber=3, "
        f"orderPhoneInfo={phone}, mbrushPrintType=text, makeMachine=-1)")
    assert (cup.orderState, cup.makeMachine) == (-1, -1)
    h = OrderHandler()
    h.addOrderItem(42, 3, 7, phone, "text")
    assert h.listOrderItems(True) == f"{HEADER}\n{cup!r}\n{FOOTER}"


def test_queries_return_the_cups_themselves(book):
    by_state = book.getOrderItemByState(-1)
    assert (by_state.orderId, by_state.menuId) == (5, 3)
    assert book.getOrderItemById(5) is by_state  # the first cup of order 5, itself
    assert book.getOrderItemByIdAndState(5, -1) is by_state
    assert book.getMenuIdsByOrderId(5) == [3, 3] and book.getMenuIdsByOrderId(7) == [1, 2]
    first7 = book.getOrderItemById(7)
    book.updateOrderState(first7, 4)
    second7 = book.getOrderItemByIdMenuStateExcept(7, 4)
    assert second7.menuId == 2 and book.getOrderItemByIdAndState(7, 4) is first7
    # smallest order id wins; of its cups, the first added
    book.updateOrderStateByOrderId(5, 9)
    assert book.getOrderItemByState(-1) is second7
    book.updateOrderStateByOrderId(7, 9)
    assert book.getOrderItemByState(9) is by_state


def test_update_lines(book, channels, capsys):
    cup = book.getOrderItemById(7)
    book.updateOrderState(cup, 2)
    assert channels == [("Log", "Updated orderState for OrderId 7 to 2 // Menu : 1 ")]
    book.updateOrderStateByOrderId(7, 2)  # already in that state: set again, silent
    book.updateOrderStateByOrderIDandState(5, -1, 3)
    assert capsys.readouterr().out == ""
    book.updateOrderStateByOrderId(8, 1)
    book.updateOrderStateByOrderIDandState(7, -1, 0)  # cups exist, none in state -1
    assert capsys.readouterr().out == (
        "No OrderItems found with OrderId 8.\n"
        "No OrderItems found with OrderId 7 and currentState -1.\n")
    assert book.getOrderItemByIdAndState(7, 2).menuId == 1
    assert book.getMenuIdsByOrderId(7) == [1, 2] and len(channels) == 1
    assert all(c.orderState == 3 for c in (book.getOrderItemById(5), book.getOrderItemByState(3)))


def test_partial_state_update(book):
    first = book.getOrderItemById(7)
    book.updateOrderState(first, 1)
    book.updateOrderStateByOrderIDandState(7, -1, 6)
    assert first.orderState == 1 and book.getOrderItemByIdAndState(7, 6).menuId == 2


def test_remove_by_identity(channels):
    h = OrderHandler()
    h.addOrderItem(1, 1, 4, "p", "t")
    h.addOrderItem(1, 1, 4, "p", "t")  # same values: a cup of its own
    first = h.getOrderItemById(1)
    twin = OrderItem(1, 1, 4, "p", "t")
    h.removeOrderItem(twin)
    assert h.getOrderCount() == 2
    h.removeOrderItem(first)
    h.removeOrderItem(first)
    assert channels == [("print", "OrderItem with orderId 1 (4) not found in the list."),
                        ("print", "OrderItem with orderId 1 (4) removed successfully."),
                        ("print", "OrderItem with orderId 1 (4) not found in the list.")]
    left = h.getOrderItemById(1)
    assert h.getOrderCount() == 1 and left is not first


def test_listing(book, capsys):
    text = book.listOrderItems(return_str=True)
    assert capsys.readouterr().out == ""
    lines = text.split("\n")
    assert lines[0] == HEADER and lines[-1] == FOOTER and len(lines) == 6
    assert lines[1].startswith("OrderItem(menuId=1, orderState=-1, orderId=7, orderNumber=70,")
    assert book.listOrderItems() == text
    assert capsys.readouterr().out == text + "\n"


@pytest.mark.parametrize("call,named", [
    (lambda h: h.addOrderItem(True, 1, 1, "p", "t"), "orderId"),
    (lambda h: h.addOrderItem(1, 1.0, 1, "p", "t"), "orderNumber"),
    (lambda h: h.addOrderItem(1, 1, None, "p", "t"), "menuId"),
    (lambda h: h.addOrderItem(1, 1, 1, 5, None), "orderPhoneInfo"),
    (lambda h: h.addOrderItem(1, 1, 1, "p", b"t"), "mbrushPrintType"),
    (lambda h: h.updateOrderState(OrderItem(1, 1, 1, "p", "t"), "2"), "newState"),
    (lambda h: h.updateOrderStateByOrderId(None, 1), "orderId"),
    (lambda h: h.updateOrderStateByOrderIDandState(1, False, 1), "currentState"),
    (lambda h: h.updateOrderStateByOrderIDandState(1, 1, 1.0), "newState"),
    (lambda h: h.getOrderItemById("1"), "orderId"),
    (lambda h: h.getOrderItemByState(None), "state"),
    (lambda h: h.getOrderItemByIdAndState(1, True), "state"),
    (lambda h: h.getOrderItemByIdMenuStateExcept(1, None), "except_state"),
    (lambda h: h.getMenuIdsByOrderId(1.0), "orderId"),
    (lambda h: OrderItem(1, 1, 1, "p", 2), "mbrushPrintType"),
])
def test_kind_errors_change_nothing(call, named, log):
    h = OrderHandler()
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        call(h)
    assert h.getOrderCount() == 0 and log == []
