import gc
import threading
import time

import pytest

from net_peers import client_sockets_to, wait_until
from Qor.const.event import Event
from Qor.data.mainData import MainData
from Qor.hulutils.log import HulLog
from Qor.variable.socketLink import SocketLink

FAILED = Event.COMM_VAR_FAILED_TO_CONNECT
LOST = Event.COMM_VAR_DISCONNECTED


def connected(peer, events=None, name=None):
    link = SocketLink(events, name)
    link.connect("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted >= 1)
    return link


def write_until_false(link, timeout=3.0):
    """Write to a peer that went away: the kernel may take the first sends
    (and the peer's close may still be on its way).  Returns how long the
    write that gave False took, or None when none did."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        t0 = time.monotonic()
        if link.write("x" * 1000) is False:
            return time.monotonic() - t0
        time.sleep(0.005)
    return None


def ok_line(port):
    return f"TCP/IP Connected!!! : 127.0.0.1 ({port})"


def fail_line(port):
    return f"TCP/IP Fail!!! : 127.0.0.1 ({port})"


@pytest.mark.parametrize("data,wtype,wire", [
    ("abc", 0, b"abc\n"),
    ("abc", 2, b"abc"),
    ("01060100000149f6", 1, bytes.fromhex("01060100000149F6")),
    (" 0A\tff\n10", 1, b"\x0a\xff\x10"),
    ("커피 ☕", 0, "커피 ☕\n".encode()),
    ("커피", 2, "커피".encode()),
])
def test_write_types_put_exact_bytes_on_the_wire(tcp_peer, log, data, wtype, wire):
    peer = tcp_peer()
    link = connected(peer)
    assert link.write(data, wtype) is True
    assert wait_until(lambda: peer.data == wire)
    assert log == [ok_line(peer.port)]


def test_unknown_write_type_sends_and_logs_nothing(tcp_peer, log):
    peer = tcp_peer()
    link = connected(peer)
    assert link.write("abc", 3) is None
    assert link.write("abc", -1) is None
    assert link.write("z", 2) is True
    assert wait_until(lambda: peer.data == b"z")
    assert log == [ok_line(peer.port)]


@pytest.mark.parametrize("flag,with_callback,fired", [
    (True, True, True), (False, True, False), (True, False, False)])
def test_failed_connect_logs_and_fires_by_the_event_rule(free_port, events, log, flag,
                                                         with_callback, fired):
    MainData.isRunningZANProgram = flag
    link = SocketLink(events if with_callback else None)
    link.connect("127.0.0.1", free_port)
    assert log == [fail_line(free_port)]
    assert events.seen == ([(FAILED, link)] if fired else [])


def test_event_callback_errors_reach_the_caller(free_port, running):
    def boom(event_id, link):
        raise RuntimeError("handler failed")

    with pytest.raises(RuntimeError, match="handler failed"):
        SocketLink(boom).connect("127.0.0.1", free_port)


def test_write_without_connect_while_running(events, log, running):
    link = SocketLink(events)
    assert link.write("abc") is False
    assert log == ["TCP/IP Write failed: Socket is None", "TCP/IP 재연결 실패 : No server info."]
    assert events.seen == [(LOST, link)]


@pytest.mark.parametrize("flag,known,result,expected", [
    (False, True, False, []),
    (True, False, False, ["TCP/IP 재연결 실패 : No server info."]),
    (True, True, True, ["TCP/IP 재연결 시도 중...", "ok"]),
])
def test_reconnect_by_itself(tcp_peer, events, log, flag, known, result, expected):
    peer = tcp_peer()
    link = connected(peer, events) if known else SocketLink(events)
    log.clear()
    MainData.isRunningZANProgram = flag
    t0 = time.monotonic()
    assert link.reconnect() is result
    assert (time.monotonic() - t0 >= 0.45) is result  # the pause comes before a new connect
    assert log == [ok_line(peer.port) if line == "ok" else line for line in expected]
    assert wait_until(lambda: peer.accepted == int(known) + int(result))
    assert events.seen == []


@pytest.mark.parametrize("name,shown", [(None, "None"), ("grip", "grip"), (7, "7")])
def test_retry_limit_refuses_at_once(tcp_peer, log, name, shown):
    peer = tcp_peer()
    link = connected(peer, name=name)
    log.clear()
    assert link.write("abc", 0, 6) is False
    assert log == [f"TCP/IP [{shown}] Write 실패: 최대 재시도 횟수 초과"]
    assert link.name == name
    time.sleep(0.05)
    assert peer.data == b""


@pytest.mark.parametrize("text", ["zz", "0", "01 0", "0x01"])
def test_non_hex_text_fails_without_touching_the_connection(tcp_peer, events, log, running,
                                                            text):
    peer = tcp_peer()
    link = connected(peer, events)
    assert link.write(text, 1) is False
    assert len(log) == 2 and log[1].startswith("TCP/IP Write failed: ")
    assert events.seen == []
    # the same connection still carries the next write
    assert link.write("ok", 2) is True
    assert wait_until(lambda: peer.data == b"ok")
    assert peer.accepted == 1


@pytest.mark.parametrize("retry,result,wire,last", [
    (0, True, b"abc\n", []),
    (5, False, b"", ["TCP/IP [None] Write 실패: 최대 재시도 횟수 초과"]),
])
def test_write_reconnects_and_repeats_until_the_retry_limit(tcp_peer, events, log, running,
                                                            retry, result, wire, last):
    peer = tcp_peer()
    peer.stop()
    link = SocketLink(events)
    link.connect("127.0.0.1", peer.port)  # fails: no socket, address kept
    peer.restart()
    log.clear()
    t0 = time.monotonic()
    assert link.write("abc", 0, retry) is result
    assert time.monotonic() - t0 >= 0.45  # the reconnection pause
    assert log == ["TCP/IP Write failed: Socket is None", "TCP/IP 재연결 시도 중...",
                   ok_line(peer.port), "TCP/IP 재연결 성공. write 재시도 중..."] + last
    time.sleep(0.05)  # for the case where nothing is sent
    assert wait_until(lambda: peer.data == wire)
    assert events.seen == [(FAILED, link)]


def test_failed_reconnection_fires_both_events_in_order(tcp_peer, events, log, running):
    peer = tcp_peer()
    link = connected(peer, events)
    peer.stop()
    log.clear()
    assert write_until_false(link) is not None
    assert log[-2:] == ["TCP/IP 재연결 시도 중...", fail_line(peer.port)]
    assert events.seen == [(FAILED, link), (LOST, link)]


@pytest.mark.parametrize("op", ["write", "read"])
def test_failure_without_program_neither_waits_nor_reconnects(tcp_peer, events, log, op):
    peer = tcp_peer()
    link = connected(peer, events)
    peer.stop()
    log.clear()
    if op == "read":
        t0 = time.monotonic()
        assert link.read() is None
        took = time.monotonic() - t0
        assert log == ["TCP/IP Read fail: No data received."]
    else:
        took = write_until_false(link)
        assert took is not None
        assert len(log) == 1 and log[0].startswith("TCP/IP Write failed: [Errno ")
        assert not any("재연결" in line for line in log)
    assert took < 0.45  # no reconnection pause
    assert events.seen == []
    assert peer.accepted == 1


def test_read_returns_text_and_logs_it(tcp_peer, log):
    peer = tcp_peer(reply=lambda d: d.upper())
    link = connected(peer)
    assert link.write("hello", 2) is True
    assert link.read() == "HELLO"
    assert log[-1] == "HELLO"
    peer.send(b"0123456789" * 3)
    time.sleep(0.1)
    first = link.read(10)
    assert first == "0123456789"
    assert link.read() == "0123456789" * 2


def test_peer_close_reconnects_and_reads_from_the_new_connection(tcp_peer, events, log, running):
    peer = tcp_peer()
    peer.greeting = b"hello, world"
    link = connected(peer, events)
    assert link.read() == "hello, world"
    peer.drop()
    log.clear()
    # the repeated receive takes up to 4096 bytes, not the 2 asked for
    assert link.read(2) == "hello, world"
    assert log == ["TCP/IP Read fail: No data received.", "TCP/IP 재연결 시도 중...",
                   ok_line(peer.port), "TCP/IP 재연결 성공", "hello, world"]
    assert peer.accepted == 2 and events.seen == []


def test_invalid_utf8_takes_the_failure_path(tcp_peer, events, log, running):
    peer = tcp_peer()
    link = connected(peer, events)
    peer.greeting = b"fresh"
    peer.send(b"ok\xff\xfe")
    log.clear()
    assert link.read() == "fresh"
    assert log[0].startswith("TCP/IP Read failed: 'utf-8' codec can't decode byte 0xff")
    assert log[1:] == ["TCP/IP 재연결 시도 중...", ok_line(peer.port), "TCP/IP 재연결 성공",
                       "fresh"]


@pytest.mark.parametrize("with_callback", [True, False])
def test_failed_read_reconnection_reports_both_events(tcp_peer, events, log, running,
                                                      with_callback):
    peer = tcp_peer()
    link = connected(peer, events if with_callback else None)
    peer.stop()
    assert link.read() is None
    assert log[-2:] == ["TCP/IP 재연결 시도 중...", fail_line(peer.port)]
    assert events.seen == ([(FAILED, link), (LOST, link)] if with_callback else [])


def test_timeout_keeps_connection_and_split_character(tcp_peer, log, monkeypatch):
    """One receive time-out (5 s): an empty text through HulLog.Log, the
    connection kept, and the start of a split character kept for later."""
    calls = []
    monkeypatch.setattr(HulLog, "print", classmethod(lambda cls, v: calls.append(("print", v))))
    monkeypatch.setattr(HulLog, "Log", classmethod(lambda cls, v: calls.append(("Log", v))))
    peer = tcp_peer()
    link = connected(peer)
    coffee = "커".encode()
    peer.send(b"a" + coffee[:2])
    assert link.read() == "a"
    t0 = time.monotonic()
    assert link.read() == ""
    assert 4.5 < time.monotonic() - t0 < 8
    peer.send(coffee[2:] + b"b")
    assert link.read() == "커b"
    assert calls[1:] == [("Log", "a"), ("Log", "TCP/IP Read failed: Timeout."), ("Log", "커b")]
    assert peer.accepted == 1


def test_split_character_across_receives_is_whole(tcp_peer):
    peer = tcp_peer()
    link = connected(peer)
    cup = "☕".encode()
    peer.send(cup[:1])
    threading.Timer(0.2, peer.send, args=(cup[1:],)).start()
    assert link.read() == "☕"


def test_blocking_calls_release_the_gil(tcp_peer, ticker):
    peer = tcp_peer()
    link = connected(peer)
    threading.Timer(0.3, peer.send, args=(b"late",)).start()
    before = len(ticker)
    assert link.read() == "late"
    assert len(ticker) - before > 20


def test_reconnects_and_end_of_life_leak_no_descriptor(tcp_peer, free_port, log):
    gc.collect()  # links of earlier tests held in cycles
    peer = tcp_peer()
    link = SocketLink(None)
    for _ in range(15):
        link.connect("127.0.0.1", peer.port)
        link.connect("127.0.0.1", free_port)
    link.connect("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted == 16)
    assert len(client_sockets_to(peer.port)) == 1
    del link
    gc.collect()
    assert log[-1] == "SocketLink instance is deleted."
    assert client_sockets_to(peer.port) == []
    assert wait_until(lambda: peer.closed_by_client == 16)


def test_concurrent_use_during_reconnects(tcp_peer):
    peer = tcp_peer(reply=lambda d: d)
    link = connected(peer)
    errors = []

    def worker():
        try:
            for _ in range(40):
                link.write("ping", 2)
                link.read()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(20):
        link.connect("127.0.0.1", peer.port)
        time.sleep(0.005)
    # wake readers left waiting on any connection, old ones included
    assert wait_until(lambda: peer.send(b"wake") or not any(t.is_alive() for t in threads), 30)
    assert errors == []


def test_end_of_life_without_socket(log):
    link = SocketLink(lambda *a: None, "x")
    del link
    gc.collect()
    assert log == ["SocketLink instance is deleted."]


def test_arguments_by_keyword_and_calls_that_do_not_fit(tcp_peer):
    peer = tcp_peer(reply=lambda d: d)
    link = connected(peer)
    assert link.write(retryCount=0, writeType=2, writeData="kw") is True
    assert link.read(recvSize=4096) == "kw"
    for call in (lambda: link.write(), lambda: link.write("a", 0, 0, 0),
                 lambda: link.write("a", writeData="b"), lambda: link.write("a", size=1),
                 lambda: link.read(1, 2), lambda: SocketLink.read(object())):
        with pytest.raises(TypeError):
            call()
    time.sleep(0.05)
    assert peer.data == b"kw"


@pytest.mark.parametrize("call,arg", [
    (lambda l: l.connect(1, 80), "addr"),
    (lambda l: l.connect("127.0.0.1", "80"), "port"),
    (lambda l: l.connect("127.0.0.1", True), "port"),
    (lambda l: l.connect("127.0.0.1", None), "port"),
    (lambda l: l.write(b"abc"), "writeData"),
    (lambda l: l.write("abc", True), "writeType"),
    (lambda l: l.write("abc", 0, 1.0), "retryCount"),
    (lambda l: l.read("10"), "recvSize"),
    (lambda l: l.read(recvSize=False), "recvSize"),
])
def test_argument_kinds(call, arg, log):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(SocketLink(None))
    assert not any(line.startswith("TCP/IP") for line in log)
