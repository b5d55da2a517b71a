"""LadderLink against the MC protocol peer of mc_peer.py."""

import gc
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

import pytest

from mc_peer import McPeer
from Qor.const.event import Event
from Qor.variable import ladderLink
from Qor.variable.ladderLink import LadderLink

M = 0x90  # device code of M
X = 0x9C

DELETED = "LadderLink instance is deleted."


@pytest.fixture(autouse=True)
def timeouts(monkeypatch):
    """Connections on loopback are made by the kernel: a short connect
    time-out; the peer answers from a Python thread, which a loaded machine
    may hold up: a generous reply time-out (tests of time-outs set theirs)."""
    monkeypatch.setattr(ladderLink, "CONNECT_TIMEOUT", 0.5)
    monkeypatch.setattr(ladderLink, "REPLY_TIMEOUT", 5.0)


@pytest.fixture
def peer():
    p = McPeer()
    yield p
    p.stop()


@pytest.fixture
def link(peer, events):
    """A link connected to the peer with the default PLC type, reporting to
    the recording callback `events` (events.seen)."""
    lk = LadderLink(events)
    lk.connect("127.0.0.1", peer.port)
    assert lk.isConnected()
    return lk


def wait_until(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


def errors(log, prefix):
    return [line for line in log if isinstance(line, str) and line.startswith(prefix)]


def h(text):
    return bytes.fromhex(text)


# ------------------------------------------------------------------ the peer itself

PEER_FRAMES = [
    # 3E batch read M100, 3 points -> 1 0 1
    ("500000ffff03000c000800010401006400009003 00", "d00000ffff030004000000 1010"),
    # 4E, serial 0x0102, echoed
    ("54000201000000ffff03000c0008000104010064000090 0300",
     "d4000201000000ffff030004000000 1010"),
    # iQ-R layout (subcommand 0003: 4-byte number, 2-byte code)
    ("500000ffff03000e000800010403006400000090000300", "d00000ffff030004000000 1010"),
    # batch write M100 <- 0 1 1, then the reply has no data
    ("500000ffff03000e000800011401006400009003000110", "d00000ffff0300020000 00"),
    # unknown command 0402: end code C059 with the error information
    ("500000ffff03000c00080002040100640000900300",
     "d00000ffff03000b0059c0 00ffff0300 02040100"),
    # zero points: end code C051
    ("500000ffff03000c00080001040100640000900000",
     "d00000ffff03000b0051c0 00ffff0300 01040100"),
]


@pytest.mark.parametrize("request_hex,reply_hex", PEER_FRAMES)
def test_peer_answers_byte_exact_frames(peer, request_hex, reply_hex):
    peer.set_bits(M, 100, [1, 0, 1])
    with socket.create_connection(("127.0.0.1", peer.port), timeout=2) as s:
        s.sendall(h(request_hex.replace(" ", "")))
        want = h(reply_hex.replace(" ", ""))
        got = b""
        while len(got) < len(want):
            chunk = s.recv(64)
            assert chunk
            got += chunk
    assert got == want
    if request_hex.startswith("500000ffff03000e000800011401"):
        assert peer.bits(M, 100, 3) == [0, 1, 1]


# ------------------------------------------------------------------ connect

READ_M100_X3 = {
    "Q": "500000ffff03000c00080001040100640000900300",
    "iQ-R": "500000ffff03000e000800010403006400000090000300",
    "4E": "54000000000000ffff03000c00080001040100640000900300",
}


@pytest.mark.parametrize("plc_type", ["Q", "iQ-R", "4E", None])
def test_connect_and_read_frames(peer, log, plc_type):
    peer.set_bits(M, 100, [1, 0, 1])
    link = LadderLink(None)
    if plc_type is None:
        link.connect("127.0.0.1", peer.port)
    else:
        link.connect("127.0.0.1", peer.port, plc_type)
    assert log == ["PLC Connected!!! : True"]
    assert link.isConnected() is True
    assert link.read("M100", 3) == [1, 0, 1]
    assert peer.requests == [h(READ_M100_X3[plc_type or "Q"])]


def test_4e_serial_numbers_advance(peer, link):
    link4 = LadderLink(None)
    link4.connect("127.0.0.1", peer.port, "4E")
    for _ in range(3):
        assert link4.read("X0", 1) == [0]
    assert [r[2:4] for r in peer.requests] == [b"\x00\x00", b"\x01\x00", b"\x02\x00"]


@pytest.mark.parametrize("addr,port,plc_type", [
    ("127.0.0.1", "closed", "Q"),
    ("127.0.0.1", "peer", "4e"),      # only the exact text "4E" means a 4E frame
    ("127.0.0.1", "peer", "Qx"),
    ("127.0.0.1", "peer", ""),
    ("127.0.0.1", 70000, "Q"),
    ("127.0.0.1", -1, "Q"),
    ("127.0.0.1", 2 ** 80, "Q"),
    ("127.0.0.1\x00other", "peer", "Q"),  # not cut short at the NUL
])
def test_failed_connect_logs_only(peer, free_port, log, events, running, addr, port,
                                  plc_type):
    port = {"closed": free_port, "peer": peer.port}.get(port, port)
    link = LadderLink(events)
    link.connect(addr, port, plc_type)
    assert len(log) == 1 and log[0].startswith("error : init comm ladderLink var : ")
    assert not link.isConnected()
    assert events.seen == []
    # no client: write fails quietly, read takes the failure path; no event
    log.clear()
    assert link.write("M0", [1]) is False
    assert log == []
    assert link.read("M0", 1) is None
    assert len(errors(log, "Melsec PLC error : ")) == 1 and len(log) == 1
    assert events.seen == [] and peer.requests == [] and peer.connections == 0


def test_failed_reconnect_drops_working_client(peer, link, log, free_port):
    link.connect("127.0.0.1", free_port)
    assert errors(log, "error : init comm ladderLink var : ")
    assert not link.isConnected()
    assert link.write("M0", [1]) is False


def test_second_connect_replaces_client(peer, link):
    link.connect("127.0.0.1", peer.port, "4E")
    assert link.isConnected()
    assert link.write("M5", [1]) is True
    assert peer.requests[-1][:2] == b"\x54\x00"
    # the replaced client is freed, its connection does not linger
    assert wait_until(lambda: peer.open_connections() == 1)
    assert peer.connections == 2


# ------------------------------------------------------------------ kinds

@pytest.mark.parametrize("call,arg", [
    (lambda l: l.connect(1, 5000), "addr"),
    (lambda l: l.connect("127.0.0.1", "5000"), "port"),
    (lambda l: l.connect("127.0.0.1", True), "port"),
    (lambda l: l.connect("127.0.0.1", 5000, None), "PLCType"),
    (lambda l: l.read(b"M0", 1), "headDevice"),
    (lambda l: l.read("M0", 1.0), "readSize"),
    (lambda l: l.write(None, [1]), "headDevice"),
    (lambda l: l.write("M0", (1,)), "writeData"),
])
def test_argument_kinds(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(LadderLink(None))


def test_name_and_callback_are_kept():
    assert LadderLink(None).name is None
    assert LadderLink(None, "plc1").name == "plc1"
    assert LadderLink(print, name=[1]).name == [1]


# ------------------------------------------------------------------ read and write

@pytest.mark.parametrize("plc_type", ["Q", "iQ-R", "4E"])
def test_write_then_read_round_trip(peer, plc_type):
    link = LadderLink(None)
    link.connect("127.0.0.1", peer.port, plc_type)
    values = [1, 0, 1, 1, 0, 0, 1]
    assert link.write("X1A", values) is True
    assert peer.bits(X, 0x1A, 7) == values
    assert link.read("x1a", 7) == values
    assert link.write("M7167", [True, False]) is True
    assert peer.bits(M, 7167, 2) == [1, 0]


@pytest.mark.parametrize("device,size", [
    ("Q1", 1), ("M1A", 1), ("", 1), ("M0", 0), ("M0", -3), ("M0", 7169),
    ("M0", 2 ** 70), ("LTS0", 1), ("M16777215", 2), ("M\ud800", 1),
])
def test_bad_read_requests_fail_locally(peer, link, log, device, size):
    assert link.read(device, size) is None
    assert len(errors(log, "Melsec PLC error : ")) == 1
    assert peer.requests == []
    assert link.isConnected() and link.read("M0", 1) == [0]


@pytest.mark.parametrize("device,data", [
    ("Q1", [1]), ("M0", []), ("M0", [2]), ("M0", [-1]), ("M0", ["1"]),
    ("M0", [1.0]), ("M0", [2 ** 70]), ("M0", [1] * 7169),
])
def test_bad_write_requests_fail_quietly(peer, link, log, device, data):
    log.clear()
    assert link.write(device, data) is False
    assert log == [] and peer.requests == []
    assert link.isConnected()


def test_end_code_fails_but_keeps_connection(peer, link, log):
    peer.end_code = 0xC05B
    log.clear()
    assert link.write("M0", [1]) is False
    assert log == []
    assert link.read("M0", 2) is None
    assert errors(log, "Melsec PLC error : ") and "0xC05B" in log[-1]
    peer.end_code = None
    assert link.isConnected()
    assert link.read("M0", 2) == [1, 0]


@pytest.mark.parametrize("plc_type", ["Q", "4E"])
def test_split_replies_are_joined(peer, plc_type):
    peer.split = True
    peer.set_bits(M, 3, [0, 1, 1, 1, 0])
    link = LadderLink(None)
    link.connect("127.0.0.1", peer.port, plc_type)
    assert link.read("M3", 5) == [0, 1, 1, 1, 0]
    assert link.write("M3", [1]) is True


# ------------------------------------------------------------------ broken replies

@pytest.mark.parametrize("raw,stays_connected", [
    (h("d10000ffff030004000000 1010".replace(" ", "")), False),  # bad subheader
    (h("d00000ffff0300ffff0000"), False),                       # length beyond any reply
    (h("d00000ffff0300010000"), False),                         # length without end code
    (h("d00000ffff030003000000 10".replace(" ", "")), True),    # too few points, whole frame
])
def test_malformed_reply(peer, link, log, raw, stays_connected):
    peer.raw_replies = [raw]
    assert link.read("M0", 3) is None
    assert errors(log, "Melsec PLC error : ")
    assert link.isConnected() is stays_connected


def test_reply_time_out_drops_3e_connection(peer, log, events, running, monkeypatch):
    monkeypatch.setattr(ladderLink, "REPLY_TIMEOUT", 0.3)
    link = LadderLink(events)
    link.connect("127.0.0.1", peer.port)
    peer.drop = 1
    assert link.read("M0", 1) is None
    assert "timed out" in log[-1]
    assert not link.isConnected()
    # the next use reports the lost connection, then still tries and fails
    assert link.write("M0", [1]) is False
    assert events.seen == [(Event.COMM_VAR_DISCONNECTED, link)]
    assert len(peer.requests) == 1


def test_4e_skips_late_reply_of_timed_out_request(peer, log, monkeypatch):
    monkeypatch.setattr(ladderLink, "REPLY_TIMEOUT", 2.0)
    peer.set_bits(M, 0, [1])
    link = LadderLink(None)
    link.connect("127.0.0.1", peer.port, "4E")
    hold = peer.hold = threading.Event()  # the reply waits until the request timed out
    assert link.read("M0", 1) is None and "timed out" in log[-1]
    hold.set()
    assert link.isConnected()
    peer.set_bits(X, 0, [0, 1])
    # the late reply to M0 (one point, the same size) comes first and is passed over
    assert wait_until(lambda: peer.replies_sent == 1)
    assert link.read("X0", 2) == [0, 1]


# ------------------------------------------------------------------ lost connection and events

@pytest.mark.parametrize("flag,with_callback,fires", [
    (True, True, True), (False, True, False), (True, False, False),
])
def test_peer_close_and_disconnect_event(peer, log, events, flag, with_callback, fires):
    from Qor.data.mainData import MainData
    link = LadderLink(events if with_callback else None)
    link.connect("127.0.0.1", peer.port)
    MainData.isRunningZANProgram = flag
    assert wait_until(lambda: peer.open_connections() == 1)
    peer.close_all()
    assert link.read("M0", 1) is None  # finds the connection closed
    assert not link.isConnected()
    assert events.seen == []
    assert link.read("M0", 1) is None
    assert link.write("M0", [1]) is False
    expected = [(Event.COMM_VAR_DISCONNECTED, link)] * 2 if fires else []
    assert events.seen == expected and all(l is link for _, l in events.seen)
    assert len(errors(log, "Melsec PLC error : ")) == 2


def test_event_callback_error_reaches_caller(peer, running):
    def boom(eid, lk):
        raise RuntimeError("handler failed")

    link = LadderLink(boom)
    link.connect("127.0.0.1", peer.port)
    peer.close_next = True
    assert link.write("M0", [1]) is False
    for call in (lambda: link.read("M0", 1), lambda: link.write("M0", [1])):
        with pytest.raises(RuntimeError, match="handler failed"):
            call()


def test_handler_may_reconnect_before_the_operation(peer, running):
    def reconnect(eid, lk):
        lk.connect("127.0.0.1", peer.port)

    link = LadderLink(reconnect)
    link.connect("127.0.0.1", peer.port)
    peer.close_next = True
    assert link.read("M0", 1) is None
    assert link.read("M0", 1) == [0]  # the handler's new client is used


# ------------------------------------------------------------------ threads

def test_concurrent_operations_keep_request_and_reply_together(peer, link):
    peer.split = True
    peer.set_bits(M, 0, [1, 0, 1, 0])
    peer.set_bits(X, 0, [0, 1, 1])
    bad = []

    def worker(device, size, want):
        for _ in range(25):
            got = link.read(device, size)
            if got != want:
                bad.append((device, got))

    threads = [threading.Thread(target=worker, args=a) for a in
               (("M0", 4, [1, 0, 1, 0]), ("X0", 3, [0, 1, 1]), ("M1", 2, [0, 1]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert bad == []


def test_blocking_read_releases_the_gil(peer, monkeypatch):
    monkeypatch.setattr(ladderLink, "REPLY_TIMEOUT", 5.0)
    link = LadderLink(None)
    link.connect("127.0.0.1", peer.port)
    hold = peer.hold = threading.Event()
    result = []
    t = threading.Thread(target=lambda: result.append(link.read("M0", 1)))
    t.start()
    assert peer.request_seen.wait(5)
    # this thread runs while the read waits for its reply
    alive_while_waiting = t.is_alive()
    hold.set()
    t.join(5)
    assert alive_while_waiting and result == [[0]]


# ------------------------------------------------------------------ end of life

def test_destructor_closes_and_logs(peer, log):
    link = LadderLink(None)
    link.connect("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.open_connections() == 1)
    del link
    gc.collect()
    assert log[-1] == DELETED
    assert wait_until(lambda: peer.open_connections() == 0)


def test_destructor_of_unconnected_link_in_a_cycle(log):
    class Owner:
        pass

    owner = Owner()
    owner.link = LadderLink(lambda eid, l: owner)  # cycle through the callback
    del owner
    gc.collect()
    assert log == [DELETED]


EXIT_CHILD = r"""
import sys, threading, types
sys.path[:0] = {paths!r}
# a module of the host, loaded before the log, that holds the links; its
# function keeps its globals alive until the last collection of the exit
sys.modules["holder"] = holder = types.ModuleType("holder")
exec("def links_of(): return links", holder.__dict__)
from Qor.hulutils.log import HulLog
HulLog.echo = False
from mc_peer import McPeer
from Qor.variable import ladderLink
from Qor.variable.ladderLink import LadderLink
ladderLink.REPLY_TIMEOUT = 0.05
peer = McPeer()
peer.hold = threading.Event()
busy = LadderLink(None)
busy.connect("127.0.0.1", peer.port)
threading.Thread(target=busy.read, args=("M0", 1), daemon=True).start()
peer.request_seen.wait(5)
holder.links = [LadderLink(None), busy]
"""


def test_interpreter_exit_with_live_links():
    """Links still alive (one blocked in a read) when the interpreter exits:
    a clean exit, nothing reported on standard error."""
    root = pathlib.Path(__file__).resolve().parents[2]
    paths = [str(root / "host"), str(root / os.environ.get("QOR_INSTALL", "install")),
             str(pathlib.Path(__file__).parent)]
    r = subprocess.run([sys.executable, "-c", EXIT_CHILD.format(paths=paths)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr[-3000:]
