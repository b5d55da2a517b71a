"""The relay object without a broker: construction, switches, settings, the
completed-order list, order summaries and the paths that send nothing."""

import time

import pytest

from relay_kit import lines_with

from Qor.manager.TillRelay import TillRelay


def test_new_relay_fields_and_constants(log):
    r = TillRelay()
    assert lines_with(log, "TillRelay") == ["TillRelay initialized"]
    assert (r._minOrderCount, r._storeId, r._printerId, r._oxaComm) == (1, -1, -1, None)
    assert r._isOXACommThreadRunning is False and r.controller is None
    assert r.orderHandler.getOrderCount() == 0
    assert r.getOXAPrintState() == "" and r.getOXAServingState() == ""
    assert TillRelay(minOrderCnt=0)._minOrderCount == 0
    states = {n: getattr(TillRelay, n) for n in dir(TillRelay) if n.startswith(("ORDER_", "SERVING_"))}
    assert states == {"ORDER_STATE_NONE": -1, "ORDER_STATE_MAKE_READY": 0, "ORDER_STATE_CUP_READY": 0,
                      "ORDER_STATE_BREW_START": 1, "ORDER_STATE_BREW_COMPLETE": 2,
                      "ORDER_STATE_DELIVERY_READY": 3, "ORDER_STATE_PICKUP_ENABLE": 9,
                      "SERVING_STATE_IDLE": "CHARGING", "SERVING_STATE_BUSY": "BUSY"}


@pytest.mark.parametrize("call, name", [
    (lambda: TillRelay("1"), "minOrderCnt"),
    (lambda: TillRelay(True), "minOrderCnt"),
    (lambda: TillRelay().setUseServingRobot(1), "use_servingRovot"),
    (lambda: TillRelay().setUseInventoryCheck(None), "use_check"),
    (lambda: TillRelay().startOXACommunication("1", 2), "storeId"),
    (lambda: TillRelay().startOXACommunication(1, 2.0), "printerId"),
    (lambda: TillRelay().publishOXAPrintData(1, "2"), "orderMenuId"),
    (lambda: TillRelay().publishOXAPrintStart(None), "orderid"),
    (lambda: TillRelay().checkCompletedOrder("5"), "orderId"),
    (lambda: TillRelay().publishOXAOrderComplete("5"), "orderId"),
    (lambda: TillRelay().publishOXAOrderRequest(None), "Quantity"),
    (lambda: TillRelay().publishPIMDeliveryRequest(1, None), "menu_names"),
    (lambda: TillRelay().publishPIMDeliveryRequest(False, []), "orderId"),
])
def test_argument_types_are_refused_by_name(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_switches_log_their_state(log):
    r = TillRelay()
    r.setUseServingRobot(True)
    r.setUseInventoryCheck(False)
    assert lines_with(log, ("PIM", "재고")) == ["PIM mini로봇 사용 여부 설정: True",
                                              "재고 체크 기능 사용 여부 설정: False"]
    assert r._use_servingRovot is True and r._use_inventory_check is False


def test_completed_list_keeps_the_last_five():
    r = TillRelay()
    for order_id in (1, 2, 3, 3, 4):
        r._addCompletedOrder(order_id)
    assert r._completedOrderList == [1, 2, 3, 3, 4] and r.checkCompletedOrder(1)
    r._addCompletedOrder(6)
    assert r._completedOrderList == [2, 3, 3, 4, 6]
    assert not r.checkCompletedOrder(1) and r.checkCompletedOrder(6)


@pytest.mark.parametrize("menus, info", [
    ([1001, 1000, 1001], [{"name": "아이스아메리카노", "num": 2}, {"name": "핫 아메리카노", "num": 1}]),
    ([1002], [{"name": "1002", "num": 1}]),
    (["1000", 1003], [{"name": "1000", "num": 1}, {"name": "에스프레소", "num": 1}]),
    ([], []),
])
def test_order_info_counts_menus_in_first_order(menus, info):
    assert TillRelay().make_order_info(menus) == info


def test_order_info_refuses_uncountable_menus():
    with pytest.raises(TypeError):
        TillRelay().make_order_info([1000, [1]])


def test_paths_that_send_nothing(log):
    r = TillRelay()  # never started: any send would fail with an error
    r.publishOXAPrintData(42, 1)
    r.publishPIMDeliveryRequest(42, [1000])
    assert lines_with(log, ("Order", "publish")) == [
        "Order with ID 42 not found.", "publishPIMDeliveryRequest: Order with ID 42 not found."]
    assert r._pausePIMStatusRequestUntil == 0 and r.getOXAServingState() == ""
    r.orderHandler.addOrderItem(5, 1, 1000, "0101", "Text")
    began = time.monotonic()
    r.publishOXAPrintData(5, 1)  # not printed as text: a pause, nothing sent
    assert time.monotonic() - began >= 0.9
    with pytest.raises(AttributeError):  # no link yet
        r.publishOXAPrintStart(5)
    assert r.getOXAPrintState() == ""


@pytest.mark.parametrize("kwargs", [
    {"brokerAddr": 1}, {"brokerPort": "8883"}, {"brokerUserId": None}, {"brokerUserPW": b"x"},
    {"deliveryPoints": [("1234",)]}, {"deliveryPoints": {"1234": 2}}, {"deliveryPoints": "1234"},
    {"deliveryPoints": ["12"]},
    {"defaultPoint": None},
])
def test_configure_refuses_bad_settings(kwargs):
    with pytest.raises(TypeError):
        TillRelay.configure(**kwargs)
    with pytest.raises(TypeError):
        TillRelay.configure("positional")


@pytest.mark.parametrize("name", ["brokerAddr", "brokerUserPW"])
def test_start_without_broker_settings_is_reported_and_starts_nothing(log, relay_broker, name):
    r = TillRelay()
    before = (r._oxaComm, r._storeId, r._printerId)
    # settings are process-wide: clear one for this test only
    TillRelay.configure(**{name: None})
    try:
        r.startOXACommunication(3, 4)
    finally:
        TillRelay.configure(brokerAddr=relay_broker.host, brokerUserPW=relay_broker.password)
    assert f"Error starting OXA communication: broker setting {name} is not configured " \
           "(TillRelay.configure)" in log
    assert r._isOXACommThreadRunning is False
    assert (r._oxaComm, r._storeId, r._printerId) == before
