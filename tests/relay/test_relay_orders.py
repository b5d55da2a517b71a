"""The road of an order against the real broker: intake with the inventory
check, acknowledgements, the watchdog's removal and completion, repeats of
completed orders, and the router's topic tests."""

import json

import pytest

from relay_kit import lines_with, order, settle, wait_until

from Qor.const.oxaJsonKeyword import OXAJsonKeyword as OXAKey
from Qor.manager.TillRelay import TillRelay

QOR = OXAKey.TOPIC_OXA_QOR
ACK = OXAKey.VALUE_CODE_ORDER_RES


def acked(peers):
    return [obj[OXAKey.KEY_DATA][OXAKey.KEY_ORDER_ID] for _, _, obj in peers.received(QOR, ACK)]


def cups(relay):
    text = relay.orderHandler.listOrderItems(True)
    return [line for line in text.splitlines() if line.startswith("OrderItem(")]


def test_new_order_adds_cups_and_is_acknowledged(start_relay, log, capsys, stock):
    provider = stock({1000: 2, 1001: 1})
    relay, peers = start_relay(inventory=provider)
    peers.send_orders(order(11, [1000, 1000, 1001], number=7, phone="010-1234"))
    (_, text, _), = peers.wait(QOR, ACK)
    assert text == json.dumps({OXAKey.KEY_CODE: ACK, OXAKey.KEY_STORE_ID: peers.store_id,
                               OXAKey.KEY_DATA: {OXAKey.KEY_ORDER_ID: 11}})
    assert provider.asked == [1000, 1001]
    h = relay.orderHandler
    assert h.getMenuIdsByOrderId(11) == [1000, 1000, 1001]
    cup = h.getOrderItemById(11)
    assert (cup.orderNumber, cup.orderPhoneInfo, cup.mbrushPrintType, cup.orderState) == \
        (7, "010-1234", "text", TillRelay.ORDER_STATE_NONE)
    assert "Order received: ID=11, Details=[1000, 1000, 1001], Number=7, Phone=010-1234, " \
           "PrintType=text" in log
    assert f"ORDER_RES : {{'code': 'orderRes', 'storeId': {peers.store_id}, " \
           "'data': {'orderId': 11}}" in log
    assert "=== Current Order Items ===" in capsys.readouterr().out
    # the same order again: acknowledged again, nothing added
    peers.send_orders(order(11, [1000, 1000, 1001]))
    peers.wait(QOR, ACK, count=2)
    assert acked(peers) == [11, 11]
    assert h.getOrderCount() == 3


@pytest.mark.parametrize("counts, details, asked, shortage", [
    ({1000: 1}, [1000, 1000, 1001], [1000], "🚫 [재고 부족] 주문 21: 메뉴 1000 부족 (필요:2, 현재:1)"),
    ({1001: 0}, [1000, 1001, 1000], [1000, 1001], "🚫 [재고 부족] 주문 21: 메뉴 1001 부족 (필요:1, 현재:0)"),
    ({}, [], [], None),  # no menu: nothing asked, still acknowledged
])
def test_inventory_check(start_relay, log, stock, counts, details, asked, shortage):
    provider = stock(counts)
    relay, peers = start_relay(inventory=provider)
    # the refused order does not stop the next one of the list
    peers.send_orders(order(21, details), order(22, [1003]))
    peers.wait(QOR, ACK, count=2 if shortage is None else 1)
    settle(0.2)
    assert provider.asked == asked + [1003]
    expected = [22] if shortage else [21, 22]
    assert acked(peers) == expected
    assert relay.orderHandler.getMenuIdsByOrderId(21) == ([] if shortage else details)
    assert lines_with(log, "🚫") == ([shortage] if shortage else [])


def test_inventory_check_off_or_without_provider_asks_nothing(start_relay, stock):
    provider = stock({1000: 0})
    relay, peers = start_relay(inventory=provider)
    relay.setUseInventoryCheck(False)
    peers.send_orders(order(31, [1000]))
    peers.wait(QOR, ACK)
    relay.setUseInventoryCheck(True)
    relay.controller = None
    peers.send_orders(order(32, [1000]))
    peers.wait(QOR, ACK, count=2)
    assert provider.asked == [] and acked(peers) == [31, 32]


@pytest.mark.parametrize("bad, error", [
    # all or nothing: a bad menu id adds none of the order's cups
    (order(41, [1000, "1001", 1000]), "Argument 'menuId' has incorrect type"),
    (order(41, [1000], number="7"), "Argument 'orderNumber' has incorrect type"),
    (order("41", [1000]), "Argument 'orderId' has incorrect type"),
    (order(41, "1000"), "Expected list, got str"),
    ({OXAKey.KEY_ORDER_ID: 41}, f"'{OXAKey.KEY_ORDER_DETAILS}'"),
])
def test_bad_order_is_reported_and_ends_the_list(start_relay, log, bad, error):
    relay, peers = start_relay()
    peers.send_orders(order(40, [1003]), bad, order(42, [1003]))
    assert wait_until(lambda: lines_with(log, "Received data: "))
    (line,) = lines_with(log, "Error processing ORDER_LIST_RES: ")
    assert error in line
    assert lines_with(log, "Received data: ")[0].startswith("Received data: {'code': 'orderListRes'")
    peers.wait(QOR, ACK)
    assert acked(peers) == [40]
    assert relay.orderHandler.getMenuIdsByOrderId(41) == []
    assert relay.orderHandler.getMenuIdsByOrderId(42) == []


def test_inventory_provider_errors_are_reported(start_relay, log, stock):
    relay, peers = start_relay(inventory=stock({1000: RuntimeError("stock gone"), 1001: None}))
    peers.send_orders(order(51, [1000]))
    peers.send_orders(order(52, [1001]))
    assert wait_until(lambda: len(lines_with(log, "Error processing ORDER_LIST_RES: ")) == 2)
    assert lines_with(log, "Error processing")[0] == "Error processing ORDER_LIST_RES: stock gone"
    assert relay.orderHandler.getOrderCount() == 0 and acked(peers) == []


def test_messages_that_are_not_order_lists_are_consumed(start_relay, log):
    relay, peers = start_relay()
    store = peers.store_id
    peers.send(f"{OXAKey.TOPIC_OXA_SERVER}/{store}", {"nocode": 1})
    peers.send_orders(order(61, [1000]), code="other")
    peers.send_orders(order(62, [1000]), store_id=store + 1)  # another store's topic
    peers.send_orders()  # an empty list
    peers.send_orders(order(63, [1000]))
    peers.wait(QOR, ACK)
    settle(0.2)
    assert acked(peers) == [63]
    assert not lines_with(log, "Error") and len(lines_with(log, "Order received")) == 1


def test_negative_store_id_names_its_server_topic(start_relay):
    relay, peers = start_relay(negative_store=True)
    peers.send_orders(order(65, [1000]))
    peers.wait(QOR, ACK)
    assert peers.store_id < 0 and acked(peers) == [65]


def test_watchdog_removes_ready_cups_and_completes_orders(start_relay, log):
    relay, peers = start_relay(minOrderCnt=0)
    peers.send_orders(order(71, [1000, 1001, 1000]), order(72, [1003]))
    peers.wait(QOR, ACK, count=2)
    h = relay.orderHandler
    # two of the three cups of 71 ready, and the one cup of 72
    for _ in range(2):
        h.getOrderItemByIdAndState(71, TillRelay.ORDER_STATE_NONE).orderState = \
            TillRelay.ORDER_STATE_PICKUP_ENABLE
    h.updateOrderStateByOrderId(72, TillRelay.ORDER_STATE_PICKUP_ENABLE)
    assert wait_until(lambda: h.getOrderCount() == 1, 5)
    assert [o["data"]["orderId"] for _, _, o in peers.wait(QOR, "ORDER_COMPLETE")] == [72]
    h.updateOrderStateByOrderId(71, TillRelay.ORDER_STATE_PICKUP_ENABLE)
    done = peers.wait(QOR, "ORDER_COMPLETE", count=2, timeout=6)
    assert [obj["data"]["orderId"] for _, _, obj in done] == [72, 71]
    assert done[1][1] == f'{{"code": "ORDER_COMPLETE", "storeId": {peers.store_id}, ' \
                         '"data": {"orderId": 71}}'
    assert sorted(lines_with(log, "OrderItem with orderId ")) == [
        "OrderItem with orderId 71 (1000) removed successfully.",
        "OrderItem with orderId 71 (1000) removed successfully.",
        "OrderItem with orderId 71 (1001) removed successfully.",
        "OrderItem with orderId 72 (1003) removed successfully."]
    assert lines_with(log, "publish order complete @@@ !!! ")[-1] == \
        "publish order complete @@@ !!! " + done[1][1]
    assert relay._completedOrderList == [72, 71] and h.getOrderCount() == 0
    # a repeat of a completed order is answered by another completion, and
    # the orders after it in the list are left
    peers.send_orders(order(73, [1000]), order(71, [1000]), order(74, [1000]))
    assert len(peers.wait(QOR, "ORDER_COMPLETE", count=3)) == 3
    settle(0.2)
    assert acked(peers) == [71, 72, 73]
    assert h.getMenuIdsByOrderId(71) == [] and h.getMenuIdsByOrderId(74) == []


def test_order_complete_retries_without_a_client(start_relay, log):
    relay, peers = start_relay(minOrderCnt=0)
    relay._oxaComm.disconnect()  # the link has no client now: every write fails
    relay.publishOXAOrderComplete(81)
    fails = lines_with(log, "MQTT 변수 write 실패")
    assert fails == [f"MQTT 변수 write 실패 (재시도 {n}/5)" for n in range(1, 6)]
    assert lines_with(log, "[경고]") == [
        f'[경고] MQTT 메시지 발송 5회 실패: {{"code": "ORDER_COMPLETE", "storeId": '
        f'{peers.store_id}, "data": {{"orderId": 81}}}}']


def test_single_quotes_in_outside_text_stay_inside_the_json(start_relay, log):
    relay, peers = start_relay()
    peers.send_orders(order(91, [1000], phone="0'1\"2'3", print_type="text"))
    peers.wait(QOR, ACK)
    relay.publishOXAPrintData(91, 1)
    (_, text, obj), = peers.wait(OXAKey.TOPIC_MBRUSH_QOR)
    assert "\\u0027" in text and "'" not in text
    assert obj[OXAKey.KEY_PRINTER_MSG][1][0][OXAKey.KEY_TEXT] == "1\"2'3"[-4:]
