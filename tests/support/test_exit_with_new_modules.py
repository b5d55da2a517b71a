"""Child interpreters that exit, normally or by sys.exit(0), while the
threads of the broker, radio, motor and client links, the order relay and
the collision peer are live and busy: no crash and no hang at exit."""

import itertools
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALL = ROOT / os.environ.get("QOR_INSTALL", "install")
LINKS = ROOT / "tests" / "links"
sys.path.insert(0, str(LINKS))

PREAMBLE = r"""
import json, queue, socket, sys, threading, time
sys.path[:0] = [{host!r}, {install!r}]
from Qor.hulutils.log import HulLog
HulLog.echo = False
from Qor.data.mainData import MainData
MainData.isRunningZANProgram = True

def wait(cond, timeout=10.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "set-up did not finish"
        time.sleep(0.01)

def forever(fn, *args):
    def run():
        while True:
            fn(*args)
    threading.Thread(target=run, daemon=True).start()

def listener():
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen()
    return srv
"""

ENDING = r"""
time.sleep({delay})
{stop}
{ending}
"""

BROKER = r"""
from Qor.variable.brokerLink import BrokerLink
links = []
for i in range(2):
    link = BrokerLink(None)
    link.connect("127.0.0.1", {port}, {user!r}, {password!r}, ["exit/#"])
    links.append(link)
wait(lambda: all(l.isConnected() for l in links))
for i, link in enumerate(links):
    forever(link.write, "exit/" + str(i), '{{"n": 1}}')
    forever(link.read)
wait(lambda: links[0].readFirstPacket() is not None)
"""

BROKER_CONNECTING = r"""
import os
os.environ.pop("SSL_CERT_FILE", None)  # the system's authorities: a longer TLS set-up
from Qor.variable.brokerLink import BrokerLink
silent = listener()  # takes the connection, never answers the TLS handshake
def connect():
    link = BrokerLink(None)
    link.connect("127.0.0.1", silent.getsockname()[1], "u", "p", ["exit/#"])
for _ in range(3):
    threading.Thread(target=connect, daemon=True).start()
wait(lambda: threading.active_count() >= 4)
"""

RADIO = r"""
from Qor.variable.radioLink import RadioLink
link = RadioLink(None)
link.connect({address!r}, "any service", {characteristic!r}, "any")
wait(link.isConnected)
forever(link.write, "01")
forever(link.read)
"""

RELAY = r"""
from Qor.manager.TillRelay import TillRelay
TillRelay.configure(brokerAddr="127.0.0.1", brokerPort={port}, brokerUserId={user!r},
                    brokerUserPW={password!r})
relay = TillRelay(1)
relay.startOXACommunication(101, 202)
wait(lambda: sum(t.name.startswith("_o") or t.name.startswith("_m")
                 for t in threading.enumerate()) >= 5)
forever(relay.publishOXAOrderRequest, 1)
"""

CALLER = r"""
from Qor.manager.deviceCaller import DeviceCaller
srv = listener()
got = threading.Event()
def peer():
    c, _ = srv.accept()
    c.settimeout(5)
    try:
        while True:
            c.sendall(b'{{"collision": 0}}')
            if c.recv(1024):
                got.set()
    except OSError:
        pass
threading.Thread(target=peer, daemon=True).start()
dc = DeviceCaller()
dc.FR_Read = lambda: [1.5, -2]
dc.gripper_status = "hold"
dc.runKELTCommunicator("127.0.0.1", srv.getsockname()[1])
wait(got.is_set)
"""

# a server with one connected client `c`
PANEL_CONNECTED = r"""
from Qor.manager.panelServer import PanelServer
main = queue.Queue()
server = PanelServer(main)
probe = listener(); port = probe.getsockname()[1]; probe.close()
server.openServer("127.0.0.1", port)
def client():
    for _ in range(500):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            time.sleep(0.01)
c = client()
wait(server.isConnected)
"""

PANEL = PANEL_CONNECTED + r"""
def send():
    c.sendall(b'{{"n": 1}}')
    time.sleep(0.002)
forever(send)
writing = threading.Event(); writing.set()
def write():
    writing.wait()
    server.writeCommData({{"n": 2}})
forever(write)
forever(main.get)
"""

RADIO_CONNECTING = r"""
from Qor.variable.radioLink import RadioLink
link = RadioLink(None)
link.connect({address!r}, "any service", {characteristic!r}, "any")
"""

MOTOR = r"""
from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as motion
from Qor.variable.stepperLink import StepperLink
StepperLink.servoWaitTimeout = 60.0
links = []
for board in (1, 2):
    link = StepperLink(None)
    assert link.connect("192.0.2.10", board)
    links.append(link)
motion.sim.answer("FAS_GetAxisStatus", (0, 0))  # the servo never reports on
for link in links:
    threading.Thread(target=link.setServoOn, daemon=True).start()
wait(lambda: len(motion.sim.called("FAS_ServoEnable")) >= 2)
"""

# (name, set-up, what the host does before the exit)
PROGRAM_ENDS = "MainData.isRunningZANProgram = False"
CASES = [
    ("broker", BROKER, PROGRAM_ENDS),
    ("broker-connecting", BROKER_CONNECTING, PROGRAM_ENDS),
    ("radio", RADIO, PROGRAM_ENDS),
    ("radio-connecting", RADIO_CONNECTING, PROGRAM_ENDS),
    ("radio-program-runs", RADIO, ""),  # its thread is no daemon: ends with the main thread
    ("relay", RELAY, PROGRAM_ENDS),
    ("relay-program-runs", RELAY, ""),
    ("caller", CALLER, PROGRAM_ENDS),
    # the server thread keeps the process until the host closes the server;
    # the host's writer stops first (a daemon thread inside a call at exit
    # can be ended by the interpreter in the middle of it)
    ("panel", PANEL, "writing.clear(); time.sleep(0.05); MainData.isTerminatedFOBProcess = True; "
                     "server.closeServer()"),
    ("motor", MOTOR, PROGRAM_ENDS),
]

_addresses = itertools.count(1)


@pytest.fixture(scope="module")
def peers():
    from bluez_peer import BluezPeer
    from mqtt_peer import MqttBroker

    broker = MqttBroker().start()
    bluez = BluezPeer()
    env = {**os.environ, "SSL_CERT_FILE": broker.ca_file,
           "DBUS_SYSTEM_BUS_ADDRESS": bluez.address}
    yield broker, bluez, env
    bluez.stop()
    broker.close()


@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)"])
@pytest.mark.parametrize("name, setup, stop", CASES, ids=[c[0] for c in CASES])
def test_exit_while_threads_of_new_modules_run(peers, name, setup, stop, ending):
    broker, bluez, env = peers
    for i in range(3):
        n = next(_addresses)
        dev = bluez.device(f"C0:FF:EE:01:{n // 256:02X}:{n % 256:02X}")
        if name == "radio-connecting":
            dev.delay("Connect", 1.0)
        body = setup.format(port=broker.port, user=broker.user, password=broker.password,
                            address=dev.address, characteristic=dev.characteristic)
        code = (PREAMBLE.format(host=str(ROOT / "host"), install=str(INSTALL)) + body +
                ENDING.format(delay=0.01 * i,
                              stop=stop,
                              ending=ending))
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, env=env)
        assert r.returncode == 0, r.stderr[-3000:]
        assert "Fatal" not in r.stderr and "terminate" not in r.stderr, r.stderr[-3000:]


# Host daemon threads that keep writing to a connected panel client, and
# others that keep calling a link method that logs, while the host closes the
# server and the interpreter exits: each call runs Python code (JSON
# encoding, the log, the main queue) that may meet finalization.
PANEL_WRITERS = PANEL_CONNECTED + r"""
def drain():
    try:
        while c.recv(65536):
            c.sendall(b'{"n": 1}')
    except OSError:
        pass  # the server closed
threading.Thread(target=drain, daemon=True).start()
data = {"rows": [{"id": i, "name": "row " + str(i), "values": list(range(8))} for i in range(40)]}
for _ in range(4):
    forever(server.writeCommData, data)
forever(main.get)
from Qor.variable.socketLink import SocketLink
for _ in range(4):
    forever(SocketLink(None, "r").reconnect)  # no server known: one log line a call
time.sleep(DELAY)
MainData.isTerminatedFOBProcess = True
server.closeServer()
"""


@pytest.mark.parametrize("run", range(40))
def test_exit_while_host_threads_write_and_log(run):
    code = (PREAMBLE.format(host=str(ROOT / "host"), install=str(INSTALL)) +
            PANEL_WRITERS.replace("DELAY", str(0.02 + 0.005 * (run % 8))))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    assert "Fatal" not in r.stderr and "terminate" not in r.stderr, r.stderr[-3000:]
