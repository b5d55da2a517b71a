import gc
import struct
import threading
import time

import pytest

from net_peers import client_sockets_to, wait_until
from Qor.const.event import Event
from Qor.const.modbusFuncCode import ModbusFuncCode as F
from Qor.data.mainData import MainData
from Qor.variable import registerLink
from Qor.variable.registerLink import RegisterLink

FAILED = Event.COMM_VAR_FAILED_TO_CONNECT
LOST = Event.COMM_VAR_DISCONNECTED
REOPEN_OK = "modbus TCP write - 재연결. 결과 : True "
REOPEN_FAILED = "modbus TCP write - 재연결. 결과 : False "


def frames(data):
    """Split a byte stream into (transaction, unit, pdu) Modbus TCP frames."""
    out = []
    while len(data) >= 7:
        tid, proto, length, unit = struct.unpack(">HHHB", data[:7])
        assert proto == 0
        out.append((tid, unit, data[7:6 + length]))
        data = data[6 + length:]
    assert data == b""
    return out


def answer(request):
    """A plain success answer to each request frame (all-zero reads)."""
    out = b""
    for tid, unit, pdu in frames(request):
        fc = pdu[0]
        if fc in (1, 3, 4):
            count = struct.unpack(">H", pdu[3:5])[0]
            size = (count + 7) // 8 if fc == 1 else 2 * count
            body = bytes([fc, size]) + bytes(size)
        else:
            body = pdu[:5]
        out += struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body
    return out


def connected(port, events=None):
    link = RegisterLink(events)
    link.connect("127.0.0.1", port)
    return link


@pytest.mark.parametrize("call,pdu", [
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 128, [7]), "10 0080 0001 02 0007"),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, [1, 65535]), "10 0000 0002 04 0001 ffff"),
    (lambda l: l.write(F.WRITE_MULTI_COILS, 2, [1, 0, True, 5]), "0f 0002 0004 01 0d"),
    (lambda l: l.write(F.WRITE_SINGLE_REGISTERS, 3, [500]), "06 0003 01f4"),
    (lambda l: l.write(F.WRITE_SINGLE_COILS, 3, [0]), "05 0003 0000"),
    (lambda l: l.write(F.WRITE_SINGLE_COILS, 3, [1]), "05 0003 ff00"),
    (lambda l: l.write(F.WRITE_SINGLE_COILS, 3, [True]), "05 0003 ff00"),
    (lambda l: l.read(F.READ_HOLDING_REGISTERS, 7, 2), "03 0007 0002"),
    (lambda l: l.read(F.READ_COILS, 9, 3), "01 0009 0003"),
    (lambda l: l.read(F.READ_INPUT_REGISTERS, 0, 1), "04 0000 0001"),
])
def test_requests_are_byte_exact(tcp_peer, call, pdu):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    assert call(link) not in (None, False)
    sent = frames(peer.data)
    assert [(unit, p.hex()) for _, unit, p in sent] == [(1, pdu.replace(" ", ""))]


def test_values_round_trip_through_a_real_server(modbus_peer, log):
    link = connected(modbus_peer.port)
    assert log == ["ModbusTCP Connected!!!"]
    assert link.write(F.WRITE_MULTI_REGISTERS, 128, [7, 8, 65535]) is True
    assert link.read(F.READ_HOLDING_REGISTERS, 128, 3) == [7, 8, 65535]
    assert link.write(F.WRITE_SINGLE_REGISTERS, 3, [500]) is True
    assert modbus_peer.values(3, 3) == [500]
    assert link.write(F.WRITE_MULTI_COILS, 10, [1, 0, True, False]) is True
    assert link.write(F.WRITE_SINGLE_COILS, 14, [7]) is True
    coils = link.read(F.READ_COILS, 10, 5)
    assert coils == [True, False, True, False, True]
    assert all(type(c) is bool for c in coils)
    modbus_peer.set(4, 0, [42, 43])
    regs = link.read(F.READ_INPUT_REGISTERS, 0, 1)
    assert regs == [42] and type(regs[0]) is int
    assert link.write(F.WRITE_SINGLE_COILS, 14, [0]) is True
    assert modbus_peer.values(1, 14) == [False]


@pytest.mark.parametrize("op,func,result", [
    ("write", F.READ_HOLDING_REGISTERS, False),
    ("write", "bogus", False),
    ("read", F.WRITE_MULTI_REGISTERS, None),
    ("read", "READ_COILS", None),
])
def test_unknown_function_names_send_nothing(tcp_peer, op, func, result):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    if op == "write":
        assert link.write(func, 0, [1]) is result
    else:
        assert link.read(func, 0, 1) is result
    time.sleep(0.05)
    assert peer.data == b""


@pytest.mark.parametrize("func,pdu", [
    (F.WRITE_MULTI_REGISTERS, "10 0000 0003 06 0009 0002 0003"),
    (F.WRITE_MULTI_COILS, "0f 0000 0003 01 07"),
])
def test_values_that_empty_the_list_while_converted(tcp_peer, func, pdu):
    data = []

    class Emptying:
        def __index__(self):
            data.clear()
            return 9

        def __bool__(self):
            return self.__index__() == 9

    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    data[:] = [Emptying(), 2, 3]
    assert link.write(func, 0, data) is True
    assert [p.hex() for _, _, p in frames(peer.data)] == [pdu.replace(" ", "")]


def test_function_codes_are_read_at_each_call(tcp_peer, monkeypatch):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    monkeypatch.setattr(F, "READ_COILS", "coils!")
    assert link.read("coils!", 0, 1) == [False]
    assert link.read("01", 0, 1) is None


def test_exception_reply_fails_but_keeps_the_connection(modbus_peer, events, log, running):
    link = connected(modbus_peer.port, events)
    assert link.read(F.READ_HOLDING_REGISTERS, 290, 20) is None
    assert link.write(F.WRITE_MULTI_REGISTERS, 299, [1, 2, 3]) is False
    assert link.write(F.WRITE_MULTI_REGISTERS, 0, [9]) is True
    assert log == ["ModbusTCP Connected!!!"] and events.seen == []


@pytest.mark.parametrize("flag,with_callback,fired", [
    (True, True, True), (False, True, False), (True, False, False)])
def test_failed_connect(free_port, events, log, flag, with_callback, fired):
    MainData.isRunningZANProgram = flag
    link = RegisterLink(events if with_callback else None)
    link.connect("127.0.0.1", free_port)
    assert log == ["ModbusTCP 연결 실패: 2"]
    assert events.seen == ([(FAILED, link)] if fired else [])
    with pytest.raises(AttributeError):
        link.write(F.WRITE_MULTI_REGISTERS, 0, [1])
    with pytest.raises(AttributeError):
        link.read(F.READ_COILS, 0, 1)
    assert not registerLink.modbus_lock.locked()
    assert log == ["ModbusTCP 연결 실패: 2"] and len(events.seen) == int(fired)


def test_never_connected_link_fails_and_ends_quietly(log):
    gc.collect()  # links of earlier tests held in cycles
    log.clear()
    link = RegisterLink(None)
    with pytest.raises(AttributeError):
        link.read(F.READ_COILS, 0, 1)
    assert not registerLink.modbus_lock.locked()
    del link
    gc.collect()
    assert log == ["RegisterLink instance is deleted."]


def test_connect_again_closes_the_first_connection(tcp_peer, log):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    link.connect("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted == 2 and peer.closed_by_client == 1)
    assert link.read(F.READ_COILS, 0, 1) == [False]
    del link
    gc.collect()
    assert wait_until(lambda: peer.closed_by_client == 2)
    assert log == ["ModbusTCP Connected!!!"] * 2 + ["RegisterLink instance is deleted."]


def test_connect_during_requests_of_other_threads(tcp_peer, log):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    unexpected = []

    def worker():
        for _ in range(60):
            try:
                link.read(F.READ_HOLDING_REGISTERS, 0, 2)
            except AttributeError:  # between the old client and the new one
                pass
            except Exception as e:  # pragma: no cover - reported below
                unexpected.append(e)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(20):
        link.connect("127.0.0.1", peer.port)
    for t in threads:
        t.join(30)
    assert unexpected == [] and log == ["ModbusTCP Connected!!!"] * 21
    assert len(client_sockets_to(peer.port)) == 1
    del link
    gc.collect()
    assert client_sockets_to(peer.port) == []


def test_dropped_connection_is_reopened_while_running(modbus_peer, events, log, running):
    link = connected(modbus_peer.port, events)
    assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) == [0]
    modbus_peer.stop()
    modbus_peer.start()
    assert link.write(F.WRITE_MULTI_REGISTERS, 5, [55]) is True
    assert log == ["ModbusTCP Connected!!!", REOPEN_OK]
    modbus_peer.stop()
    assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) is None
    assert link.write(F.WRITE_MULTI_REGISTERS, 5, [56]) is False
    assert log[2:] == [REOPEN_FAILED]
    assert events.seen == [(LOST, link), (LOST, link)]
    modbus_peer.start()
    assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) == [55]
    assert log[3:] == [] and len(events.seen) == 2


@pytest.mark.parametrize("flag,with_callback", [(False, True), (True, False)])
def test_no_reopen_without_program_or_callback(modbus_peer, events, log, flag, with_callback):
    link = connected(modbus_peer.port, events if with_callback else None)
    assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) == [0]
    MainData.isRunningZANProgram = flag
    modbus_peer.stop()
    modbus_peer.start()
    for _ in range(2):
        assert link.write(F.WRITE_MULTI_REGISTERS, 5, [1]) is False
        assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) is None
    assert log == ["ModbusTCP Connected!!!"] and events.seen == []
    MainData.isRunningZANProgram = True
    link.connect("127.0.0.1", modbus_peer.port)
    assert link.read(F.READ_HOLDING_REGISTERS, 5, 1) == [0]


def test_timed_out_request_closes_the_connection(tcp_peer, events, log, running):
    peer = tcp_peer()  # silent
    link = connected(peer.port, events)
    t0 = time.monotonic()
    assert link.read(F.READ_HOLDING_REGISTERS, 0, 1) is None
    assert 0.4 < time.monotonic() - t0 < 3
    peer.reply = answer
    # the late answer of a timed-out request must not be taken for the next one
    assert link.write(F.WRITE_SINGLE_REGISTERS, 1, [2]) is True
    assert log == ["ModbusTCP Connected!!!", REOPEN_OK]
    assert peer.accepted == 2 and events.seen == []


def test_requests_of_all_links_run_one_at_a_time(tcp_peer):
    trace = []

    def slow(data):
        trace.append("request")
        time.sleep(0.15)
        trace.append("answer")
        return answer(data)

    a, b = tcp_peer(reply=slow), tcp_peer(reply=slow)
    links = [connected(a.port), connected(b.port)]
    threads = [threading.Thread(target=l.write, args=(F.WRITE_MULTI_REGISTERS, 1, [1]))
               for l in links]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert trace == ["request", "answer", "request", "answer"]


def test_event_runs_under_the_lock_and_its_errors_release_it(tcp_peer, running):
    peer = tcp_peer(reply=answer)
    held = []

    def handler(event_id, link):
        held.append(registerLink.modbus_lock.locked())
        raise RuntimeError("handler failed")

    link = connected(peer.port, handler)
    peer.stop()
    # the first request may still meet the closing connection (and only then
    # mark it closed); the one after it re-opens, fails and fires the event
    with pytest.raises(RuntimeError, match="handler failed"):
        for _ in range(5):
            link.read(F.READ_HOLDING_REGISTERS, 0, 1)
    assert held == [True] and not registerLink.modbus_lock.locked()


def test_waiting_requests_release_the_gil(tcp_peer, ticker):
    peer = tcp_peer()  # silent: the request waits for its 0.5 s time-out
    link = connected(peer.port)
    registerLink.modbus_lock.acquire()
    threading.Timer(0.2, registerLink.modbus_lock.release).start()
    before = len(ticker)
    assert link.read(F.READ_COILS, 0, 1) is None
    assert len(ticker) - before > 50


@pytest.mark.parametrize("call,error", [
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, [70000]), ValueError),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, [-1]), ValueError),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, ["1"]), TypeError),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, []), ValueError),
    (lambda l: l.write(F.WRITE_SINGLE_REGISTERS, 0, []), IndexError),
    (lambda l: l.write(F.WRITE_SINGLE_COILS, 70000, [1]), ValueError),
    (lambda l: l.read(F.READ_HOLDING_REGISTERS, 0, 126), ValueError),
    (lambda l: l.read(F.READ_COILS, 0, 0), ValueError),
])
def test_values_the_client_refuses_are_raised(tcp_peer, call, error):
    peer = tcp_peer(reply=answer)
    link = connected(peer.port)
    with pytest.raises(error):
        call(link)
    assert not registerLink.modbus_lock.locked()
    time.sleep(0.05)
    assert peer.data == b""


@pytest.mark.parametrize("call,arg", [
    (lambda l: l.connect(None, 502), "addr"),
    (lambda l: l.connect("127.0.0.1", 502.0), "port"),
    (lambda l: l.write(16, 0, [1]), "writeFunc"),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, True, [1]), "memoryAddr"),
    (lambda l: l.write(F.WRITE_MULTI_REGISTERS, 0, (1,)), "writeData"),
    (lambda l: l.read(b"03", 0, 1), "readFunc"),
    (lambda l: l.read(F.READ_COILS, "0", 1), "memoryAddr"),
    (lambda l: l.read(F.READ_COILS, 0, False), "readSize"),
])
def test_argument_kinds(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(RegisterLink(None))
