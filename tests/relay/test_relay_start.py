"""Start, stop and the status heartbeat against the real broker."""

import json
import threading

from relay_kit import lines_with, settle, wait_until

from Qor.const.oxaJsonKeyword import OXAJsonKeyword as OXAKey
from Qor.data.mainData import MainData

END_LINES = {
    "============ _oxaCommunicationThreadHandler terminated...",
    "============ _mbrushPrinterMsgThreadHandler terminated...",
    "============ _oxaQorMsgThreadHandler terminated...",
}


def relay_threads():
    return {t.name: t.daemon for t in threading.enumerate() if t.name.startswith("_o")
            or t.name.startswith("_m")}


def test_start_announces_reports_and_stop_ends_threads(start_relay, relay_broker, log):
    relay, peers = start_relay()
    s, p = peers.store_id, peers.printer_id
    start, cafe, ready = (peers.wait(OXAKey.TOPIC_OXA_QOR, code)[0][1] for code in
                          ("ORDER_START", OXAKey.VALUE_CAFE_START, OXAKey.VALUE_CODE_STATUS_RES))
    assert start == f'{{"code": "ORDER_START", "storeId": {s}, "data": {{"printerId": {p}}}}}'
    assert cafe == json.dumps({OXAKey.KEY_CODE: OXAKey.VALUE_CAFE_START, OXAKey.KEY_STORE_ID: s,
                               OXAKey.KEY_PRINTER_ID: p})
    assert ready == json.dumps({OXAKey.KEY_CODE: OXAKey.VALUE_CODE_STATUS_RES, OXAKey.KEY_STORE_ID: s,
                                OXAKey.KEY_DATA: {OXAKey.KEY_STATUS_ID: OXAKey.VALUE_STATUS_ID_READY}})
    assert "Starting OXA communication threads..." in log
    assert relay._isOXACommThreadRunning and relay._storeId == s and relay._printerId == p
    # the five background threads; no serving-robot thread without the robot
    names = relay_threads()
    assert {"_oxaCommunicationThreadHandler", "_oxaServerMsgThreadHandler",
            "_mbrushPrinterMsgThreadHandler", "_oxaQorMsgThreadHandler",
            "_orderWatchdogThreadHandler"} <= set(names) and all(names.values())
    assert "_oxaServingMsgThreadHandler" not in names
    # a second start while running does nothing at all
    link = relay._oxaComm
    relay.startOXACommunication(s, p)
    settle(0.3)
    assert relay._oxaComm is link
    assert len(lines_with(log, "Starting OXA")) == 1
    assert len(peers.received(OXAKey.TOPIC_OXA_QOR, "ORDER_START")) == 1

    relay.stopOXACommunication()
    assert wait_until(lambda: END_LINES <= set(log))
    error = peers.wait(OXAKey.TOPIC_OXA_QOR, OXAKey.VALUE_CODE_STATUS_RES, count=2)[-1][2]
    assert error[OXAKey.KEY_DATA] == {OXAKey.KEY_STATUS_ID: OXAKey.VALUE_STATUS_ID_ERROR}
    # the watchdog ignores the stop; it ends with the program
    assert "============ _orderWatchdogThreadHandler terminated..." not in log
    # a start after a stop runs every step again: new link, new announcement
    relay.startOXACommunication(s, p)
    assert relay._oxaComm is not link
    assert len(peers.wait(OXAKey.TOPIC_OXA_QOR, "ORDER_START", count=2)) == 2
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: "============ _orderWatchdogThreadHandler terminated..." in log)
    # the account password never reaches the log
    assert not [line for line in log if relay_broker.password in str(line)]


def test_serving_threads_take_the_starting_threads_setting(start_relay, log):
    out = {}

    def start():
        out["pair"] = start_relay(serving=True)

    starter = threading.Thread(target=start, daemon=False)
    starter.start()
    starter.join(30)
    relay, peers = out["pair"]
    names = relay_threads()
    assert names["_oxaServingMsgThreadHandler"] is False
    assert names["_oxaServingReqMsgThreadHandler"] is False
    relay.stopOXACommunication()
    assert wait_until(lambda: len(lines_with(log, "============ _oxaServingMsgThreadHandler")) == 2)


def test_periods_of_heartbeat_and_order_requests(start_relay):
    """Waits in real time for the second ready report (10 s apart)."""
    relay, peers = start_relay()
    reports = peers.wait(OXAKey.TOPIC_OXA_QOR, OXAKey.VALUE_CODE_STATUS_RES, count=2, timeout=13)
    assert len(reports) == 2
    # no cup open, minimum 1: a request at once and one about every 3 s since
    requests = peers.received(OXAKey.TOPIC_OXA_QOR, "ORDER_LIST_REQ")
    assert 3 <= len(requests) <= 5
    assert requests[0][1] == (f'{{"{OXAKey.KEY_CODE}": "ORDER_LIST_REQ", '
                              f'"{OXAKey.KEY_STORE_ID}": {peers.store_id}, '
                              f'"{OXAKey.KEY_DATA}": {{"orderQuantity": 1}}}}')


def test_minimum_zero_requests_no_order(start_relay):
    relay, peers = start_relay(minOrderCnt=0)
    peers.wait(OXAKey.TOPIC_OXA_QOR, OXAKey.VALUE_CODE_STATUS_RES)
    settle(0.5)
    assert peers.received(OXAKey.TOPIC_OXA_QOR, "ORDER_LIST_REQ") == []


def test_unreachable_broker_ends_the_start(relay_broker, log, free_port):
    """Five attempts 2 s apart: the link's failure event ends the start."""
    from Qor.manager.TillRelay import TillRelay
    MainData.isRunningZANProgram = True
    TillRelay.configure(brokerPort=free_port)
    try:
        r = TillRelay()
        try:
            r.startOXACommunication(1, 2)
            raise AssertionError("the exit request did not reach the caller")
        except SystemExit:
            pass
    finally:
        TillRelay.configure(brokerPort=relay_broker.port)
    assert MainData.isRunningZANProgram is False
    assert r._isOXACommThreadRunning is False
    assert "BrokerLink 통신 연결 실패" in log and "Starting OXA communication threads..." not in log
    assert not [line for line in log if relay_broker.password in str(line)]
