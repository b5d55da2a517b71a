"""Scripted doubles that pin down the algorithms step by step (the same
operations also run against real peers elsewhere in this folder)."""

import re
import threading

from Qor.data.tabBook import OrderHandler


class ScriptedRadio:
    """A radio link: write() and clearReadPacket() are recorded in `calls`;
    read() answers from `script` (a byte array, or None for an empty poll),
    then None for good.  `on_read` runs before every read."""

    def __init__(self, script=(), on_read=None):
        self.script = list(script)
        self.calls = []
        self.on_read = on_read

    def write(self, msg):
        self.calls.append(("write", msg))
        return True

    def clearReadPacket(self):
        self.calls.append(("clear",))

    def read(self):
        if self.on_read:
            self.on_read(self)
        self.calls.append(("read",))
        return self.script.pop(0) if self.script else None

    def writes(self):
        return [c[1] for c in self.calls if c[0] == "write"]


class RecordingMotor:
    """A motor link: every call is recorded; answers come from `answers`."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name, args))
            return self.answers.get(name)

        return call


class ScriptedSocket:
    """A TCP/IP link whose write() answers from `results` (then True)."""

    def __init__(self, results=()):
        self.results = list(results)
        self.calls = []

    def write(self, *args):
        self.calls.append(args)
        return self.results.pop(0) if self.results else True


class FakeRelay:
    """An order relay with a real order list; its start, stop and print
    calls are recorded."""

    ORDER_STATE_NONE = -1
    ORDER_STATE_MAKE_READY = 0
    ORDER_STATE_PICKUP_ENABLE = 9
    made = []

    def __init__(self):
        self.orderHandler = OrderHandler()
        self._orderListLock = threading.RLock()
        self.calls = []
        self.print_state = ""
        type(self).made.append(self)

    def startOXACommunication(self, storeId, printerId):
        self.calls.append(("start", storeId, printerId))

    def stopOXACommunication(self):
        self.calls.append(("stop",))

    def publishOXAPrintData(self, orderId, menuId):
        self.calls.append(("printData", orderId, menuId))

    def publishOXAPrintStart(self, orderId):
        self.calls.append(("printStart", orderId))
        self.print_state = None

    def getOXAPrintState(self):
        return self.print_state

    def add(self, order_id, number, *menus):
        for menu in menus:
            self.orderHandler.addOrderItem(orderId=order_id, orderNumber=number, menuId=menu,
                                           orderPhoneInfo="", mbrushPrintType="text")

    def states(self, order_id):
        """orderState of each cup of the order, in list order."""
        text = self.orderHandler.listOrderItems(True)
        return [int(state) for state, oid in
                re.findall(r"orderState=(-?\d+), orderId=(-?\d+)", text) if int(oid) == order_id]
