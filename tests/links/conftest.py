"""Fixtures of the link tests: TCP peers, a Modbus server and an
event recorder (the peers themselves are in net_peers.py)."""

import itertools
import os
import threading
import time

import pytest

from net_peers import ModbusPeer
from peer_fixtures import tcp_peer  # noqa: F401


@pytest.fixture
def modbus_peer():
    peer = ModbusPeer()
    yield peer
    peer.stop()


@pytest.fixture
def events():
    """An event callback that records (event id, link) pairs."""
    seen = []

    def callback(event_id, link):
        seen.append((event_id, link))

    callback.seen = seen
    return callback


@pytest.fixture
def ticker():
    """A Python thread that counts while the test runs; it only gets ahead
    while the test's own thread leaves the interpreter lock free."""
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin, daemon=True)
    t.start()
    yield ticks
    stop.set()
    t.join()


# ---------------------------------------------------------------- simulated BlueZ

_ble_addresses = itertools.count(1)


@pytest.fixture(scope="session")
def bluez_peer():
    """The simulated BlueZ on a private bus, set as the system bus."""
    from bluez_peer import BluezPeer
    peer = BluezPeer()
    yield peer
    peer.stop()


@pytest.fixture
def ble_device(bluez_peer):
    """A simulated BLE device of its own (a new address) for one test."""
    n = next(_ble_addresses)
    return bluez_peer.device(f"C0:FF:EE:00:{n // 256:02X}:{n % 256:02X}")


# ---------------------------------------------------------------- MQTT broker

@pytest.fixture(scope="session")
def mqtt_broker():
    """A mosquitto broker with TLS on 127.0.0.1 for the whole session; this
    process trusts its CA through SSL_CERT_FILE while it runs."""
    from mqtt_peer import trusted_broker

    with trusted_broker() as broker:
        yield broker


@pytest.fixture
def make_broker(mqtt_broker):
    """Factory: make_broker(server="good", ...) starts a broker of its own
    (to stop, restart or mis-configure), closed after the test."""
    from mqtt_peer import MqttBroker

    made = []

    def make(**kwargs):
        made.append(MqttBroker(**kwargs).start())
        return made[-1]

    yield make
    for b in made:
        b.close()
