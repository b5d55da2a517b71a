"""The relay's peers played by one paho client: the order server, the printer
and the serving robot, on a real broker (tests/links/mqtt_peer.py)."""

import itertools
import json
import os
import time

from mqtt_peer import wait_until  # noqa: F401  (re-exported for the tests)

from Qor.const.oxaJsonKeyword import OXAJsonKeyword as OXAKey

# every test has its own store and printer ids, so a relay left over from an
# earlier test (its threads end a moment after the test) is never mistaken
# for the test's own
_ids = itertools.count(os.getpid() % 1000 * 1000 + 1)


def next_id():
    return next(_ids)


# what the relay publishes, and on which topic
OUT_TOPICS = (OXAKey.TOPIC_OXA_QOR, OXAKey.TOPIC_MBRUSH_QOR, "print/qor", OXAKey.TOPIC_SERV_QOR)


class Peers:
    """Receives everything the relay sends; sends what the order server, the
    printer and the robot send."""

    def __init__(self, broker, store_id, printer_id):
        self.store_id, self.printer_id = store_id, printer_id
        self.client = broker.client(OUT_TOPICS)

    def close(self):
        self.client.close()

    # -- received
    def _mine(self, topic, obj):
        if topic in (OXAKey.TOPIC_MBRUSH_QOR, "print/qor"):
            return obj.get("printerId") == self.printer_id
        data = obj.get("data")
        store = obj.get("storeId", data.get("storeId") if isinstance(data, dict) else None)
        return store == self.store_id

    def received(self, topic=None, code=None):
        """(topic, raw text, object) of this store's messages so far, oldest first."""
        out = []
        for t, payload in list(self.client.messages):
            text = payload.decode()
            obj = json.loads(text)
            if not self._mine(t, obj) or (topic and t != topic):
                continue
            if code and obj.get("code", obj.get("reqId")) != code:
                continue
            out.append((t, text, obj))
        return out

    def wait(self, topic=None, code=None, count=1, timeout=6.0):
        """The matching messages once `count` have arrived (or the time is up)."""
        wait_until(lambda: len(self.received(topic, code)) >= count, timeout)
        return self.received(topic, code)

    def texts(self, topic=None, code=None):
        return [text for _, text, _ in self.received(topic, code)]

    # -- sent
    def send(self, topic, obj):
        self.client.publish(topic, json.dumps(obj) if not isinstance(obj, str) else obj)

    def send_orders(self, *orders, code=OXAKey.VALUE_CODE_ORDER_LIST_RES, store_id=None):
        store = self.store_id if store_id is None else store_id
        self.send(f"{OXAKey.TOPIC_OXA_SERVER}/{store}",
                  {OXAKey.KEY_CODE: code, OXAKey.KEY_DATA: {OXAKey.KEY_ORDER_LIST: list(orders)}})

    def printer_event(self, obj):
        self.send(OXAKey.TOPIC_MBRUSH_PRINTER, obj)

    def robot(self, obj):
        self.send(OXAKey.TOPIC_SERV_PIM, obj)


def order(order_id, details, number=7, phone="01012345678", print_type="text", **extra):
    o = {OXAKey.KEY_ORDER_ID: order_id, OXAKey.KEY_ORDER_DETAILS: details,
         OXAKey.KEY_ORDER_NUMBER: number, OXAKey.KEY_PHONE: phone,
         OXAKey.KEY_PRINT_TYPE: print_type}
    o.update(extra)
    return o


def lines_with(log, prefix):
    return [line for line in list(log) if isinstance(line, str) and line.startswith(prefix)]


def settle(seconds):
    """A bounded pause for something that must NOT happen."""
    time.sleep(seconds)
