"""Print jobs, printer events and the serving robot against the real broker."""

import json

import pytest

from relay_kit import lines_with, order, settle, wait_until

from Qor.const.oxaJsonKeyword import OXAJsonKeyword as OXAKey
from Qor.const.oxaMenuId import OXAMenuId
from Qor.manager.TillRelay import TillRelay

PRINT = OXAKey.TOPIC_MBRUSH_QOR
SERV = OXAKey.TOPIC_SERV_QOR
ACK = OXAKey.VALUE_CODE_ORDER_RES


def seg(text, color="0x000000"):
    return {OXAKey.KEY_TEXT: text, OXAKey.KEY_COLOR: color}


@pytest.fixture
def relay_with_order(start_relay):
    """A relay holding order 5 (cups 1000 then 1001), number 7."""
    def make(phone="01012345678", print_type="text", serving=False):
        relay, peers = start_relay(serving=serving)
        peers.send_orders(order(5, [1000, 1001], number=7, phone=phone, print_type=print_type))
        peers.wait(OXAKey.TOPIC_OXA_QOR, ACK)
        return relay, peers
    return make


@pytest.mark.parametrize("menu, third", [
    (OXAMenuId.HOT_AMERICANO, [seg("Hot", "0xff0000"), seg("Americano")]),
    (OXAMenuId.ICE_AMERICANO, [seg("Ice", "0x0000ff"), seg("Americano")]),
    (OXAMenuId.HOT_ESPRESSO, [seg(" ", "0xff0000"), seg("Espresso")]),
    (OXAMenuId.BEER, [seg(" "), seg("BEER")]),
    (999, [seg(""), seg("")]),
])
def test_print_data_lines(relay_with_order, log, menu, third):
    relay, peers = relay_with_order()
    relay.publishOXAPrintData(5, menu)
    (_, text, _), = peers.wait(PRINT)
    msg = {OXAKey.KEY_REQ_ID: OXAKey.VALUE_SEND_DATA, OXAKey.KEY_PRINTER_ID: peers.printer_id,
           OXAKey.KEY_ORDER_ID: 5, OXAKey.KEY_PRINTER_MSG: [[seg("No.7")], [seg("5678")], third]}
    assert text == json.dumps(msg)
    assert lines_with(log, "write MQTT : ") == ["write MQTT : " + repr(msg)]


def test_short_phone_is_printed_whole(relay_with_order):
    relay, peers = relay_with_order(phone="123")
    relay.publishOXAPrintData(5, OXAMenuId.BEER)
    (_, _, obj), = peers.wait(PRINT)
    assert obj[OXAKey.KEY_PRINTER_MSG][1] == [seg("123")]


def test_print_type_other_than_text_sends_nothing(relay_with_order):
    relay, peers = relay_with_order(print_type="TEXT")
    relay.publishOXAPrintData(5, OXAMenuId.BEER)
    settle(0.3)
    assert peers.received(PRINT) == []


def test_print_start_and_printer_state(relay_with_order, log):
    relay, peers = relay_with_order()
    peers.printer_event({OXAKey.KEY_EVENT_ID: "printing"})
    assert wait_until(lambda: relay.getOXAPrintState() == "printing")
    peers.printer_event({"other": 1})  # no event id: unchanged
    relay.publishOXAPrintStart(77)  # an order the relay does not hold
    (_, text, _), = peers.wait("print/qor")
    assert text == f'{{"reqId": "START_PRINT", "printerId": {peers.printer_id}, "orderId": 77}}'
    assert relay.getOXAPrintState() is None
    assert f"write MQTT : {{'reqId': 'START_PRINT', 'printerId': {peers.printer_id}, " \
           "'orderId': 77}" in log
    peers.printer_event({OXAKey.KEY_EVENT_ID: "done"})
    peers.printer_event({OXAKey.KEY_EVENT_ID: 3})
    assert wait_until(lambda: _refused(relay.getOXAPrintState))


def _refused(call):
    """True once call fails with a type error (a printer event id that is no text)."""
    try:
        call()
    except TypeError:
        return True
    return False


def test_serving_robot_status_and_delivery(relay_with_order, log):
    TillRelay.configure(deliveryPoints=[("1234", "p1"), ("5678", "p2")])
    relay, peers = relay_with_order(serving=True)
    # a status request at once, then about once a second
    first = peers.wait(SERV, "PIM_STATUS_REQ")[0][1]
    assert first == f'{{"code": "PIM_STATUS_REQ", "data": {{"storeId": {peers.store_id}}}}}'
    key_data, key_status = OXAKey.KEY_DATA, OXAKey.KEY_STATUS
    for reply in ({OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: {key_status: "CHARGING"}},
                  {OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: {key_status: "CHARGING"}},
                  {OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: {}},
                  {OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: "no such key"},
                  {OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: 5},
                  {OXAKey.KEY_CODE: "OTHER"}, {"nocode": 1},
                  {OXAKey.KEY_CODE: "PIM_DELIVERY_RES", "ok": True}):
        peers.robot(reply)
    assert wait_until(lambda: lines_with(log, "PIM Delivery Response: "))
    assert lines_with(log, ("PIM Status", "PIM Delivery")) == [
        "PIM Status Changed:  -> CHARGING",
        "PIM Status Response: No status data found",
        "PIM Status Response: No status data found",
        "PIM Delivery Response: {'code': 'PIM_DELIVERY_RES', 'ok': True, 'topic': 'serv/pim'}"]
    assert lines_with(log, "Error processing PIM message: ") == [
        "Error processing PIM message: argument of type 'int' is not iterable"]
    assert relay.getOXAServingState() == "CHARGING"

    relay.publishPIMDeliveryRequest(5, [1001, 1000, 1001])
    assert relay.getOXAServingState() == "BUSY"
    (_, text, _), = peers.wait(SERV, "PIM_DELIVERY_REQ")
    data = {"storeId": peers.store_id, "pointName": "p2", "orderNumber": 7,
            "phone": "01012345678", "orderInfo": [{"name": "아이스아메리카노", "num": 2},
                                                  {"name": "핫 아메리카노", "num": 1}]}
    assert text == json.dumps({"code": "PIM_DELIVERY_REQ", "data": data})
    assert "\\uc544" in text  # the Korean names travel escaped, the log shows them as they are
    assert lines_with(log, "write MQTT : ") == [
        "write MQTT : " + repr({"code": "PIM_DELIVERY_REQ", "data": data})]
    # within the pause: no status request, status replies dropped silently
    requests = len(peers.received(SERV, "PIM_STATUS_REQ"))
    peers.robot({OXAKey.KEY_CODE: "PIM_STATUS_RES", key_data: {key_status: "IDLE"}})
    settle(1.5)
    assert len(peers.received(SERV, "PIM_STATUS_REQ")) == requests
    assert relay.getOXAServingState() == "BUSY"


@pytest.mark.parametrize("phone, point", [
    ("0101234", "p1"), ("010-9999", "home"), ("5678", "p2"), ("678", "short"),
])
def test_delivery_point_by_phone_ending(relay_with_order, phone, point):
    TillRelay.configure(deliveryPoints={"1234": "p1", "5678": "p2", "678": "short"},
                        defaultPoint="home")
    try:
        relay, peers = relay_with_order(phone=phone)
        relay.publishPIMDeliveryRequest(5, [])
        (_, _, obj), = peers.wait(SERV, "PIM_DELIVERY_REQ")
    finally:
        TillRelay.configure(deliveryPoints=[], defaultPoint="p1")
    assert obj["data"]["pointName"] == point and obj["data"]["orderInfo"] == []


def test_router_drops_robot_messages_while_the_robot_is_off(relay_with_order, log):
    relay, peers = relay_with_order(serving=True)
    relay.setUseServingRobot(False)
    peers.robot({OXAKey.KEY_CODE: "PIM_DELIVERY_RES"})
    peers.printer_event({OXAKey.KEY_EVENT_ID: "after"})  # routed after the robot's message
    assert wait_until(lambda: relay.getOXAPrintState() == "after")
    settle(0.2)
    assert lines_with(log, "PIM Delivery Response") == []
