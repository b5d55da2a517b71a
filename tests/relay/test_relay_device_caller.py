"""The system function manager's order operations on a relay it starts
itself, against the real broker: the road of one order from the order
server to its completion, and a replaced relay."""

import threading

from relay_kit import Peers, lines_with, next_id, order, wait_until

from Qor.const.oxaJsonKeyword import OXAJsonKeyword as OXAKey
from Qor.data.mainData import MainData
from Qor.manager.deviceCaller import DeviceCaller

QOR = OXAKey.TOPIC_OXA_QOR


def started(dc, broker, log, subscribed_before=0):
    store_id, printer_id = next_id(), next_id()
    peers = Peers(broker, store_id, printer_id)
    dc.runOXACommunication(store_id, printer_id)
    assert wait_until(lambda: len(lines_with(log, "MQTT Subscribed")) >= subscribed_before + 2,
                      10)
    return peers


def test_order_road_through_the_device_caller(relay_broker, log):
    MainData.isRunningZANProgram = True
    dc = DeviceCaller()
    peers = started(dc, relay_broker, log)
    try:
        peers.send_orders(order(12, [1000], number=112), order(7, [1000, 1000, 1001], number=107))
        peers.wait(QOR, OXAKey.VALUE_CODE_ORDER_RES, count=2)
        assert dc.getOXAOrder() == (7, 107, [1000, 1000, 1001])
        dc.sendPrintData(7, 1000)
        assert peers.wait(OXAKey.TOPIC_MBRUSH_QOR)
        dc.sendPrintStart(7)
        assert dc.getPrintState() is None
        dc.setOXAOrderMakeDone(7)
        done = peers.wait(QOR, "ORDER_COMPLETE", timeout=8)
        assert [obj["data"]["orderId"] for _, _, obj in done] == [7]
        assert dc.getOXAOrder() == (12, 112, [1000])
        assert dc.getOXAOrder() == (-1, -1, [-1])

        first = dc._DeviceCaller__tillRelay
        second_peers = started(dc, relay_broker, log, subscribed_before=2)
        assert dc._DeviceCaller__tillRelay is not first
        # the replaced relay was stopped: its orders go nowhere
        peers.send_orders(order(30, [1000]))
        second_peers.send_orders(order(31, [1001]))
        second_peers.wait(QOR, OXAKey.VALUE_CODE_ORDER_RES)
        assert dc.getOXAOrder() == (31, 7, [1001])
        assert first.orderHandler.getOrderItemById(30) is None
        second_peers.close()
    finally:
        MainData.isRunningZANProgram = False
        dc._DeviceCaller__tillRelay.stopOXACommunication()
        peers.close()


def test_orders_taken_while_cups_arrive_are_whole_and_taken_once(relay_broker, log):
    """Two program threads take orders while the intake adds them."""
    MainData.isRunningZANProgram = True
    dc = DeviceCaller()
    peers = started(dc, relay_broker, log)
    ids = list(range(100, 160))
    taken = []

    def take():
        while len([t for t in taken if t[0] != -1]) < len(ids) and MainData.isRunningZANProgram:
            taken.append(dc.getOXAOrder())

    takers = [threading.Thread(target=take, daemon=True) for _ in range(2)]
    try:
        for t in takers:
            t.start()
        for first in range(0, len(ids), 6):  # lists of six orders of five cups
            peers.send_orders(*[order(i, [i, i, i + 1, i + 2, i + 3], number=i)
                                for i in ids[first:first + 6]])
        assert wait_until(lambda: not any(t.is_alive() for t in takers), 20)
        got = [t for t in taken if t[0] != -1]
        assert sorted(t[0] for t in got) == ids  # each order once
        assert all(menus == [i, i, i + 1, i + 2, i + 3] and number == i
                   for i, number, menus in got)  # never a part of an order
    finally:
        MainData.isRunningZANProgram = False
        for t in takers:
            t.join(5)
        dc._DeviceCaller__tillRelay.stopOXACommunication()
        peers.close()


def test_an_order_is_not_taken_while_its_cups_are_added(relay_broker, log):
    """Intake calls Python between an order's cups (the order list, the log,
    code a collection runs), where the GIL may pass to a program thread that
    takes orders: that thread waits until the order is whole."""
    MainData.isRunningZANProgram = True
    dc = DeviceCaller()
    peers = started(dc, relay_broker, log)
    relay = dc._DeviceCaller__tillRelay
    handler = relay.orderHandler
    taken = []
    taker = threading.Thread(target=lambda: taken.append(dc.getOXAOrder()), daemon=True)

    class SwitchAfterFirstCup:
        """The order list; after the first cup a program thread takes orders
        while intake waits (bounded) for it to finish."""

        def __getattr__(self, name):
            return getattr(handler, name)

        def addOrderItem(self, **cup):
            handler.addOrderItem(**cup)
            if taker.ident is None:
                taker.start()
                taker.join(1.0)  # finishes now unless it has to wait for the order

    relay.orderHandler = SwitchAfterFirstCup()
    try:
        peers.send_orders(order(7, [1000, 1000, 1001], number=107))
        peers.wait(QOR, OXAKey.VALUE_CODE_ORDER_RES)
        taker.join(5)
        assert taken == [(7, 107, [1000, 1000, 1001])]  # whole
        assert dc.getOXAOrder() == (-1, -1, [-1])  # and once
    finally:
        MainData.isRunningZANProgram = False
        relay.stopOXACommunication()
        peers.close()
