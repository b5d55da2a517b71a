"""Links, servers and the order relay made, connected and dropped over and
over leave no file descriptor behind: sockets, TLS and D-Bus connections
all close once their threads have ended."""

import gc
import itertools
import os
import pathlib
import queue
import socket
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "links"))

from bluez_peer import BluezPeer  # noqa: E402
from mqtt_peer import MqttBroker, wait_until  # noqa: E402
from Qor.data.mainData import MainData  # noqa: E402
from Qor.manager.deviceCaller import DeviceCaller  # noqa: E402
from Qor.manager.panelServer import PanelServer  # noqa: E402
from Qor.manager.TillRelay import TillRelay  # noqa: E402
from Qor.variable.brokerLink import BrokerLink  # noqa: E402
from Qor.variable.radioLink import RadioLink  # noqa: E402

ROUNDS = 12
_addresses = itertools.count(1)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def threads_besides(before):
    return set(threading.enumerate()) - before


@pytest.fixture(scope="module")
def peers():
    """A broker (trusted by this process while the module runs) and the
    simulated BlueZ, both started before the first count of descriptors."""
    broker = MqttBroker().start()
    saved = broker.trust()
    bluez = BluezPeer()
    yield broker, bluez
    bluez.stop()
    broker.close()
    if saved is None:
        os.environ.pop("SSL_CERT_FILE", None)
    else:
        os.environ["SSL_CERT_FILE"] = saved


def listener():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    return srv


def broker_disconnected(broker, bluez):
    link = BrokerLink(None)
    link.connect(broker.host, broker.port, broker.user, broker.password, ["fd/#"])
    assert wait_until(link.isConnected)
    assert link.write("fd/x", '{"n": 1}')
    link.disconnect()


def broker_dropped(broker, bluez):
    link = BrokerLink(None)
    link.connect(broker.host, broker.port, broker.user, broker.password, ["fd/#"])
    assert wait_until(link.isConnected)


def radio(broker, bluez):
    n = next(_addresses)
    dev = bluez.device(f"C0:FF:EE:03:{n // 256:02X}:{n % 256:02X}")
    MainData.isRunningZANProgram = True
    link = RadioLink(None)
    link.connect(dev.address, "any service", dev.characteristic, "any")
    assert wait_until(link.isConnected, 10)
    link.write("01")
    MainData.isRunningZANProgram = False


def panel(broker, bluez):
    port = listener()
    number = port.getsockname()[1]
    port.close()
    server = PanelServer(queue.Queue())
    server.openServer("127.0.0.1", number)
    client = None
    for _ in range(500):
        try:
            client = socket.create_connection(("127.0.0.1", number), timeout=2)
            break
        except OSError:
            threading.Event().wait(0.01)
    assert client is not None and wait_until(server.isConnected)
    server.writeCommData({"n": 1})
    client.sendall(b'{"n": 2}')
    server.closeServer()
    client.close()


def relay(broker, bluez):
    TillRelay.configure(brokerAddr=broker.host, brokerPort=broker.port,
                        brokerUserId=broker.user, brokerUserPW=broker.password)
    MainData.isRunningZANProgram = True
    relay = TillRelay(1)
    relay.startOXACommunication(next(_addresses), next(_addresses))
    relay.stopOXACommunication()
    MainData.isRunningZANProgram = False


def collision_peer(broker, bluez):
    srv = listener()
    accepted = []
    threading.Thread(target=lambda: accepted.append(srv.accept()[0]), daemon=True).start()
    MainData.isRunningZANProgram = True
    dc = DeviceCaller()
    dc.FR_Read, dc.gripper_status = (lambda: None), "hold"
    dc.runKELTCommunicator("127.0.0.1", srv.getsockname()[1])
    assert wait_until(lambda: accepted)
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: "KELTCommunicator" not in {t.name for t in threading.enumerate()}, 10)
    accepted[0].close()
    srv.close()


@pytest.mark.parametrize("cycle", [broker_disconnected, broker_dropped, radio,
                                   panel, relay, collision_peer], ids=lambda f: f.__name__)
def test_cycles_leave_no_descriptor(peers, cycle, capsys):
    others = set(threading.enumerate())
    cycle(*peers)  # first use: what stays for good (libraries, caches) opens here
    assert wait_until(lambda: not threads_besides(others), 10)
    gc.collect()
    before = open_fds()
    for _ in range(ROUNDS):
        cycle(*peers)
    # every thread of the cycles ends; what they held is closed with them
    assert wait_until(lambda: not threads_besides(others), 15), threads_besides(others)
    gc.collect()
    assert wait_until(lambda: open_fds() <= before, 5), (before, open_fds())
