"""Fixtures of the system function manager tests: real peers on 127.0.0.1
(TCP servers, a Modbus robot controller, the simulated BlueZ) and programs
run on a real DeviceCaller."""

import pathlib
import sys
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
for extra in (HERE, HERE.parent / "links", HERE.parent / "manager", HERE.parent / "engine"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from net_peers import ModbusPeer, wait_until  # noqa: E402,F401
from peer_fixtures import tcp_peer  # noqa: E402,F401
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.manager.deviceCaller import DeviceCaller  # noqa: E402
from Qor.variable.socketLink import SocketLink  # noqa: E402
from Qor.variable.registerLink import RegisterLink  # noqa: E402


@pytest.fixture
def dc():
    return DeviceCaller()


@pytest.fixture
def socket_link(tcp_peer):
    """A SocketLink connected to a fresh recording TCP peer: (link, peer)."""
    peer = tcp_peer()
    link = SocketLink(None, "device")
    link.connect("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted == 1)
    HulLog.clear()  # the link's connect line
    return link, peer


class RobotController:
    """A Modbus TCP robot controller: a command written into `cmd_addr` is
    confirmed with `start` in the feedback register, the cleared command
    with `fin`.  Feedback goes to the register at `fb_addr` of each table in
    `tables` (4 input, 3 holding); `silent` stops it from answering."""

    def __init__(self, cmd_addr=10, fb_addr=20, start=100, fin=0):
        self.peer = ModbusPeer()
        self.port = self.peer.port
        self.cmd_addr, self.fb_addr, self.start, self.fin = cmd_addr, fb_addr, start, fin
        self.silent = False
        self.tables = (4, 3)
        self.writes = []  # (address, values) of every register write
        store = self.peer.store
        plain = store.setValues

        def set_values(fx, address, values):
            plain(fx, address, values)
            if fx not in (6, 16):
                return
            self.writes.append((address, list(values)))
            if address == self.cmd_addr and not self.silent:
                answer = self.fin if values[0] == 0 else self.start
                for fx_table in self.tables:
                    plain(fx_table, self.fb_addr, [answer])

        store.setValues = set_values

    def feedback(self, value):
        self.peer.set(4, self.fb_addr, [value])
        self.peer.set(3, self.fb_addr, [value])

    def register(self, fx, addr):
        return self.peer.values(fx, addr)[0]


@pytest.fixture
def robot():
    controller = RobotController()
    yield controller
    controller.peer.stop()


@pytest.fixture
def robot_link(robot):
    link = RegisterLink(None, "robot")
    link.connect("127.0.0.1", robot.port)
    HulLog.clear()  # the link's connect line
    return link


@pytest.fixture
def in_thread():
    """in_thread(fn, *args) runs fn in a daemon thread; .join() waits
    (bounded) and gives its result or raises its error."""
    started = []

    class Call:
        def __init__(self, fn, args):
            self.result = self.error = None
            self.thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
            self.thread.start()

        def _run(self, fn, args):
            try:
                self.result = fn(*args)
            except BaseException as e:  # noqa: BLE001 - handed to the test
                self.error = e

        def join(self, timeout=10.0):
            self.thread.join(timeout)
            assert not self.thread.is_alive(), "call did not end"
            if self.error:
                raise self.error
            return self.result

    def start(fn, *args):
        started.append(Call(fn, args))
        return started[-1]

    yield start


@pytest.fixture(scope="session")
def bluez():
    """The simulated BlueZ on a private bus, set as the system bus."""
    from bluez_peer import BluezPeer
    peer = BluezPeer()
    yield peer
    peer.stop()


@pytest.fixture
def play():
    """play(prog, variables) runs a program on a real DeviceCaller until its
    threads end; gives the errors that ended threads."""
    import queue

    import conductor_kit as kit
    import engine_kit as ek
    from Qor.manager.flowConductor import FlowConductor

    def run(prog, variables, timeout=15.0):
        before = set(threading.enumerate())
        errors = kit.Excepthook()
        with errors.installed():
            FlowConductor(queue.Queue(), DeviceCaller()).playProgram(
                kit.program(prog=ek.numbered(prog), variables=variables))
            kit.wait_until(lambda: all(t.daemon for t in set(threading.enumerate()) - before),
                           timeout)
        return errors.errors

    return run
