"""Frames to the client: the JSON text form, the markers, writes without a
client, and failed sends that reopen the server."""

import json
import socket
import threading
import time

import pytest

from panel_kit import END_LINE, REOPEN_LINE, WAIT, eventually, messages, server_threads
from Qor.const.zanCommKeyword import ZANCommKeyword
from Qor.hulutils.log import HulLog


@pytest.mark.parametrize("record,text", [
    ({}, "{}"),
    ({"b": 1, "a": [1.5, None, True, "x"]}, '{"b": 1, "a": [1.5, null, true, "x"]}'),
    ({"msg": "커피 ☕", "emoji": "😀"}, '{"msg": "\\ucee4\\ud53c \\u2615", "emoji": "\\ud83d\\ude00"}'),
    ({"n": float("nan"), "i": float("inf"), "m": -float("inf")},
     '{"n": NaN, "i": Infinity, "m": -Infinity}'),
    ({"deep": {"k": {"l": []}}, 1: 2}, '{"deep": {"k": {"l": []}}, "1": 2}'),
], ids=["empty", "order-and-kinds", "non-ascii", "not-finite", "nested"])
def test_frame_text(opened, log, record, text):
    c = opened.connected(log)
    opened.server.writeCommData(record)
    raw = c.sock.recv(65536)
    assert raw == (ZANCommKeyword.HUL_STR + text + ZANCommKeyword.HUL_END).encode()


def test_markers_are_read_from_the_host_at_each_write(opened, log, monkeypatch):
    c = opened.connected(log)
    monkeypatch.setattr(ZANCommKeyword, "HUL_STR", "«S»")
    monkeypatch.setattr(ZANCommKeyword, "HUL_END", "«E»")
    opened.server.writeCommData({"a": 1})
    assert c.frames(1, start="«S»", end="«E»") == ['{"a": 1}']


def test_write_without_a_client_sends_and_logs_nothing(panel, log):
    panel.server.writeCommData({"before": "open"})
    panel.open(log)
    panel.server.writeCommData({"before": "client"})
    assert log == [f"Server opened on 127.0.0.1:{panel.port}"]
    with pytest.raises(TypeError, match="Argument 'jsonData'"):
        panel.server.writeCommData(None)
    with pytest.raises(TypeError, match="Argument 'jsonData'"):
        panel.server.writeCommData([1])


def test_frames_from_several_threads_stay_whole(opened, log):
    c = opened.connected(log)
    payload = "x" * 20000

    def writer(k):
        for i in range(20):
            opened.server.writeCommData({"k": k, "i": i, "p": payload})

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    got = [json.loads(f) for f in c.frames(80)]
    for t in threads:
        t.join(WAIT)
    for k in range(4):
        assert [f["i"] for f in got if f["k"] == k] == list(range(20))


def beyond_socket_buffers():
    """A frame size that the largest loopback send buffer and a fresh
    receive buffer cannot take together: its send waits for the client."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send_max = int(f.read().split()[2])
        with open("/proc/sys/net/ipv4/tcp_rmem") as f:
            receive = int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        send_max, receive = 4 << 20, 128 << 10
    return send_max + receive + (1 << 20)


def stream_frames(data):
    """The whole frames of a byte stream (decoded) and the cut frame that
    ends it (b"" if none).  Anything else fails: bytes outside a frame, or a
    frame marker inside a cut frame (another frame sent after the cut)."""
    start, end = ZANCommKeyword.HUL_STR.encode(), ZANCommKeyword.HUL_END.encode()
    whole = []
    while data:
        frame = data
        assert data.startswith(start) or start.startswith(data), data[:40]
        body, sep, data = data[len(start):].partition(end)
        glued = start in body
        assert not glued, f"a frame follows a cut one, after {len(whole)} whole ones"
        if not sep:
            return whole, frame
        whole.append(json.loads(body))
    return whole, b""


@pytest.fixture
def slow_log(monkeypatch):
    """The host log takes its time over each line: a failed send's lines
    keep its writer away from the connection for a while."""
    write = HulLog.print

    def slow(cls, value):
        time.sleep(0.3)
        write(value)

    monkeypatch.setattr(HulLog, "print", classmethod(slow))


def test_send_that_runs_out_of_time_ends_the_connection_with_its_cut_frame(opened, log,
                                                                         slow_log):
    c = opened.connected(log)
    opened.server.writeCommData({"first": 1})
    payload = "z" * beyond_socket_buffers()
    writers = [threading.Thread(target=opened.server.writeCommData, args=({"k": k, "p": payload},))
               for k in range(3)]
    for t in writers:
        t.start()
    # the client reads nothing until the first large frame's send has run out
    # of time; writers that come meanwhile wait for their turn
    assert eventually(lambda: any(isinstance(x, TimeoutError) for x in log))
    whole, cut = stream_frames(c.read_to_end())
    for t in writers:
        t.join(WAIT)
    assert not any(t.is_alive() for t in writers)
    assert whole == [{"first": 1}] and cut.startswith(ZANCommKeyword.HUL_STR.encode())
    # a writer that came to the connection after the cut found it shut down
    # (one that came after the client was dropped had nothing to send on)
    errors = [type(x) for x in log if isinstance(x, BaseException)]
    assert errors.count(TimeoutError) == 1 and set(errors) <= {TimeoutError, BrokenPipeError}


def reopened(opened, log, error_kind):
    """The failed send's three lines, the server back on its own address and
    port with its one thread, and a new client served."""
    start = next(i for i, x in enumerate(log) if isinstance(x, BaseException))
    assert isinstance(log[start], error_kind)
    assert log[start + 1] == REOPEN_LINE
    assert eventually(lambda: log[-1] == f"Server opened on 127.0.0.1:{opened.port}")
    assert len(server_threads()) == 1 and END_LINE not in log
    assert not opened.server.isConnected()
    c = opened.connected(log, count=2)
    opened.server.writeCommData({"back": 1})
    assert c.frames(1) == ['{"back": 1}']


def test_value_that_is_not_json_drops_the_client_and_reopens(opened, log):
    c = opened.connected(log)
    opened.server.writeCommData({"bad": object()})
    assert c.closed_by_server()
    opened.server.writeCommData({"again": 1})  # no client now: nothing more
    assert sum(1 for x in log if x == "클라이언트와 연결 분리 -> 서버 다시 오픈") == 1
    reopened(opened, log, TypeError)


def test_send_that_times_out_reopens(opened, log):
    c = opened.connected(log)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    big = {"fill": "y" * (32 * 1024 * 1024)}  # the client reads nothing
    opened.server.writeCommData(big)  # at most the 1-second time-out
    reopened(opened, log, TimeoutError)
    assert messages(opened.queue) == []
