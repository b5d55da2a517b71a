"""Fixtures of the order relay tests: one TLS broker per test process (each
xdist worker has its own), the relay's settings pointing at it, and a started
relay with its peers."""

import pathlib
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "links"))

from mqtt_peer import MqttBroker  # noqa: E402
from relay_kit import Peers, lines_with, next_id, wait_until  # noqa: E402

from Qor.data.mainData import MainData  # noqa: E402
from Qor.manager.TillRelay import TillRelay  # noqa: E402


@pytest.fixture(scope="session")
def relay_broker():
    """The broker, trusted by this process (SSL_CERT_FILE) while it runs."""
    with pytest.MonkeyPatch.context() as patch:
        broker = MqttBroker(user="till", password="Till-Relay-pw-42").start()
        patch.setenv("SSL_CERT_FILE", broker.ca_file)
        TillRelay.configure(brokerAddr=broker.host, brokerPort=broker.port,
                            brokerUserId=broker.user, brokerUserPW=broker.password)
        yield broker
        broker.close()


@pytest.fixture
def start_relay(relay_broker, log):
    """start_relay(minOrderCnt=1, serving=False, inventory=None, negative_store=False)
    -> (relay, peers):
    a relay started with fresh store and printer ids while a program runs,
    connected and subscribed, with its peers listening.  The program ends
    after the test, which ends the relay's threads."""
    made = []

    def start(minOrderCnt=1, serving=False, inventory=None, negative_store=False):
        MainData.isRunningZANProgram = True
        store_id, printer_id = next_id(), next_id()
        if negative_store:
            store_id = -store_id
        peers = Peers(relay_broker, store_id, printer_id)
        relay = TillRelay(minOrderCnt)
        made.append((relay, peers))
        if serving:
            relay.setUseServingRobot(True)
        if inventory is not None:
            relay.setUseInventoryCheck(True)
            relay.controller = inventory
        relay.startOXACommunication(store_id, printer_id)
        topics = 3 if serving else 2
        assert wait_until(lambda: len(lines_with(log, "MQTT Subscribed")) >= topics, 10), list(log)
        return relay, peers

    yield start
    MainData.isRunningZANProgram = False
    for relay, peers in made:
        relay.stopOXACommunication()
        peers.close()
    # every relay thread ends at its next pass; none may outlive the test and
    # log its end line into the next test's log (or, seeing the flag raised
    # again by the next test, run on beside it)
    assert wait_until(lambda: not [t for t in threading.enumerate() if t.name in RELAY_THREADS], 10)


RELAY_THREADS = {"_oxaCommunicationThreadHandler", "_oxaServerMsgThreadHandler",
                 "_mbrushPrinterMsgThreadHandler", "_oxaQorMsgThreadHandler",
                 "_orderWatchdogThreadHandler", "_oxaServingMsgThreadHandler",
                 "_oxaServingReqMsgThreadHandler"}


class Stock:
    """The host's inventory provider: a count per menu id; records what it is asked."""

    def __init__(self, counts, default=99):
        self.counts, self.default, self.asked = dict(counts), default, []

    def get_total_inventory_for_menu(self, menu_id):
        self.asked.append(menu_id)
        value = self.counts.get(menu_id, self.default)
        if isinstance(value, Exception):
            raise value
        return value


@pytest.fixture
def stock():
    return Stock
