"""RadioLink against the simulated BlueZ: the link thread (connection,
reconnection runs, write loop, end) and the caller operations."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from net_peers import wait_until
from Qor.const.event import Event
from Qor.data.mainData import MainData
from Qor.data import mainData
from Qor.variable import radioLink
from Qor.variable.radioLink import RadioLink

FAILED = Event.COMM_VAR_FAILED_TO_CONNECT
LOST = Event.COMM_VAR_DISCONNECTED
FINALLY = "finally~"
ENDED = "============ __bleCommunicationThreadHandler terminated..."
RETRY = "재연결 실패. 1초 후 재시도..."
GAVE_UP = "재연결 실패... 프로그램 종료..."


def attempt(i, dev, state=False):
    return f"재연결 시도 중...{i}..{state} {dev.address}"


def link_threads():
    return [t for t in threading.enumerate() if not t.daemon and t is not threading.main_thread()]


@pytest.fixture(autouse=True)
def link_threads_end():
    """Every test leaves with its link threads ended (the flag falls)."""
    before = set(link_threads())
    yield
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: not (set(link_threads()) - before), 15.0)


def started(dev, events=None, characteristic=None, wait=True):
    link = RadioLink(events)
    link.connect(dev.address, "any service", characteristic or dev.characteristic, "any")
    if wait:
        assert wait_until(link.isConnected, 10.0)
    return link


def sent(dev):
    return [data for data, _ in dev.writes]


def stop():
    MainData.isRunningZANProgram = False


ACK = b"\xac\x4b"


def answered(link):
    """Waits until the link has recorded the packet as sent.  The device
    records a write before its answer reaches the link; a device set up with
    acked() also notifies, and the link takes notifications in only between
    its sends, after it has recorded the packet."""
    assert wait_until(lambda: link.read() == ACK, 10.0)


def acked(dev, request):
    """The device answers a write of `request` with an ACK notification."""
    dev.reply(request, ACK)


# ---------------------------------------------------------------- object and arguments

@pytest.mark.parametrize("position, name", enumerate(
    ["macAddr", "serviceUUID", "characteristicUUID", "descriptorUUID"]))
def test_connect_takes_exactly_texts_and_starts_nothing_otherwise(position, name):
    link = RadioLink(None, "pump")
    args = ["a", "b", "c", "d"]
    args[position] = b"a"
    before = threading.active_count()
    with pytest.raises(TypeError, match=name):
        link.connect(*args)
    assert threading.active_count() == before
    assert link.name == "pump" and RadioLink(None).name is None
    with pytest.raises(TypeError, match="msg"):
        link.write(bytearray(b"01"))


def test_before_connect_nothing_is_queued_or_read(log, running, events):
    link = RadioLink(events)
    assert link.write("01") is False
    assert link.reWrite() is None
    assert link.read() is None
    assert link.isConnected() is False
    assert events.seen == [] and log == []


def test_dropped_link_that_never_connected_writes_its_end_line(log):
    link = RadioLink(None)
    del link
    assert log == ["RadioLink instance is deleted."]


# ---------------------------------------------------------------- connection and packets

@pytest.mark.parametrize("text, wire", [
    ("0a 1B", b"\x0a\x1b"),
    ("", b""),
    (" 01060100000149f6\n", bytes.fromhex("01060100000149F6")),
])
def test_pending_packet_goes_out_as_a_write_with_response(ble_device, running, log, text, wire):
    acked(ble_device, wire)
    link = started(ble_device)
    assert log == [f"BLE Connected!!! : True {ble_device.address}"]
    assert link.write(text) is True
    assert ble_device.wait(lambda d: d.writes == [(wire, "request")], 5.0)
    answered(link)
    link.reWrite()  # the text sent is the previous packet
    assert ble_device.wait(lambda d: sent(d) == [wire, wire], 5.0)
    assert ble_device.calls == ["Connect", "StartNotify", "WriteValue", "WriteValue"]


def test_packet_put_during_a_send_is_sent_next_and_becomes_previous(ble_device, running):
    acked(ble_device, b"\x03")
    link = started(ble_device)
    ble_device.delay("WriteValue", 2.0)
    link.write("01")
    assert wait_until(ble_device.busy, 5.0)  # taken and now in flight
    t0 = time.monotonic()
    link.write("02")  # replaced before it is sent: never sent
    link.write("03")
    assert link.isConnected() and link.read() is None
    assert time.monotonic() - t0 < 0.75  # callers never wait for the send
    ble_device.delay("WriteValue", 0)  # taken in before the link's next send
    assert ble_device.wait(lambda d: sent(d) == [b"\x01", b"\x03"], 8.0)
    answered(link)
    link.reWrite()
    assert ble_device.wait(lambda d: len(d.writes) == 3, 5.0)
    time.sleep(0.3)
    assert sent(ble_device) == [b"\x01", b"\x03", b"\x03"]


@pytest.mark.parametrize("text", ["zz", "0", "0 1", "01é2"])
def test_text_that_is_no_packet_is_dropped_without_reconnecting(ble_device, running, log, text):
    link = started(ble_device)
    assert link.write(text) is True
    assert wait_until(lambda: len(log) == 2, 2.0)
    assert log[1] == f"BLE write packet dropped (not hexadecimal) : {text}"
    link.write("7f")
    assert ble_device.wait(lambda d: sent(d) == [b"\x7f"], 2.0)
    assert ble_device.calls == ["Connect", "StartNotify", "WriteValue"]
    assert link.isConnected()


def test_notifications_are_kept_latest_first_and_read_once(ble_device, running):
    link = started(ble_device)
    assert link.read() is None
    assert ble_device.notify(b"\x01\x02") and ble_device.notify(b"\x03")
    time.sleep(0.3)  # both arrive before the read
    assert link.read() == bytearray(b"\x03")
    assert link.read() is None
    ble_device.notify(b"\x05\x06")
    ble_device.notify(b"")  # an empty notification changes nothing
    time.sleep(0.25)
    got = link.read()
    assert type(got) is bytearray and got == b"\x05\x06"
    ble_device.notify(b"\x07")
    time.sleep(0.25)
    assert got == b"\x05\x06"  # a copy: later notifications leave it alone
    link.clearReadPacket()
    assert link.read() is None


def test_device_answers_a_request_by_notification(ble_device, running):
    ble_device.reply(b"\x0d\x07", b"\xd0\x01\x02")
    link = started(ble_device)
    link.clearReadPacket()
    link.write("0d07")
    assert wait_until(lambda: link.read() == bytearray(b"\xd0\x01\x02"), 2.0)


def test_connected_device_is_not_connected_until_notifications_are_on(ble_device, running, log,
                                                                      events):
    """Starting notifications fails: the device is connected, the link is
    not; later attempts of the run use the same (connected) client."""
    ble_device.fail("StartNotify", -1)
    link = started(ble_device, events, wait=False)
    assert wait_until(lambda: attempt(1, ble_device, True) in log, 5.0)
    assert ble_device.connected and link.isConnected() is False
    ble_device.fail("StartNotify", 0)
    assert wait_until(link.isConnected, 3.0)
    addr = ble_device.address
    assert log[:4] == [attempt(0, ble_device), f"재연결 성공...True {addr}", RETRY,
                       attempt(1, ble_device, True)]
    assert log[-1] == f"재연결 되었습니다. {addr}" and events.seen == []


# ---------------------------------------------------------------- loss of the device

@pytest.mark.parametrize("loss", ["drop", "remove"])
def test_lost_device_reports_only_while_a_packet_waits(ble_device, running, log, events, loss):
    link = started(ble_device, events)
    getattr(ble_device, loss)()
    assert wait_until(lambda: not link.isConnected(), 2.0)
    time.sleep(0.35)
    assert events.seen == [] and log[1:] == []  # nothing pending: nothing happens
    assert link.read() is None
    assert events.seen == [(LOST, link)] and log[1:] == ["read"]
    assert link.write("01") is True  # still queued
    assert log[2] == "write"
    assert wait_until(lambda: log.count("blecomm") >= 3, 2.0)
    assert set(log[3:]) == {"blecomm"}
    assert {e for e, _ in events.seen} == {LOST}
    if loss == "drop":
        assert ble_device.calls == ["Connect", "StartNotify"]  # no reconnection, nothing sent


def test_lost_bus_is_a_lost_device(log, running):
    """BlueZ and its bus go away: the link sees the device as lost."""
    from bluez_peer import BluezPeer
    peer = BluezPeer()
    try:
        link = started(peer.device("C0:FF:EE:99:99:99"))
    finally:
        peer.stop()
    assert wait_until(lambda: not link.isConnected(), 2.0)
    stop()
    assert wait_until(lambda: ENDED in log, 5.0)
    assert log[1:] == [FINALLY, ENDED]


def test_lost_device_with_no_callback_reports_nothing(ble_device, running, log):
    link = started(ble_device)
    ble_device.drop()
    assert wait_until(lambda: not link.isConnected(), 2.0)
    assert link.write("01") is True and link.read() is None
    time.sleep(0.3)
    assert log[1:] == []


# ---------------------------------------------------------------- reconnection runs

@pytest.mark.parametrize("failures", [2, 6, 7])
def test_failed_connects_run_reconnections_of_six_attempts(ble_device, running, log, events,
                                                           failures):
    """The first connect fails, then one reconnection run of up to six
    attempts, each failed one followed by a 1 s pause."""
    ble_device.fail("Connect", failures)
    link = started(ble_device, events, wait=False)
    assert wait_until(link.isConnected, 15.0)
    addr = ble_device.address
    run = []
    for i in range(min(failures - 1, 6)):
        run += [attempt(i, ble_device), RETRY]
    if failures <= 6:
        i = failures - 1
        run += [attempt(i, ble_device), f"재연결 성공...True {addr}", f"재연결 되었습니다. {addr}"]
        assert events.seen == []
    else:
        run += [GAVE_UP, f"BLE Connected!!! : True {addr}"]  # the connect loop tries again
        assert events.seen == [(FAILED, link)]
    assert log == run


def test_characteristic_text_that_does_not_parse_fails_every_run(ble_device, running, log,
                                                                 events):
    link = started(ble_device, events, characteristic="not-a-uuid", wait=False)
    assert wait_until(lambda: events.seen, 10.0)
    assert events.seen == [(FAILED, link)]
    assert log[:7] == [RETRY] * 6 + [GAVE_UP]
    assert link.write("01") is False  # no client was ever made
    assert ble_device.calls == []


@pytest.mark.parametrize("stopped_in, report", [
    (1, []),  # before the sixth attempt: the run stops, nothing reported
    (5, [GAVE_UP]),  # during the sixth: the run's failure is reported all the same
])
def test_program_stop_during_a_reconnection(ble_device, running, log, events, stopped_in,
                                            report):
    ble_device.fail("Connect", -1)
    link = started(ble_device, events, wait=False)
    assert wait_until(lambda: attempt(stopped_in, ble_device) in log, 10.0)
    stop()
    assert wait_until(lambda: ENDED in log, 5.0)
    assert log[-4 - len(report):] == [attempt(stopped_in, ble_device), RETRY, *report, FINALLY,
                                      ENDED]
    assert events.seen == [(FAILED, link)] * len(report)
    assert link.isConnected() is False


def test_failed_send_reconnects_and_sends_the_same_packet(ble_device, running, log, events):
    acked(ble_device, b"\xa5")
    link = started(ble_device, events)
    ble_device.fail("WriteValue", 1)
    link.write("a5")
    assert ble_device.wait(lambda d: sent(d) == [b"\xa5"], 5.0)
    addr = ble_device.address
    assert log[1:] == [attempt(0, ble_device), f"재연결 성공...True {addr}",
                       f"재연결 되었습니다. {addr}"]
    assert ble_device.calls == ["Connect", "StartNotify", "WriteValue", "Disconnect", "Connect",
                                "StartNotify", "WriteValue"]
    answered(link)
    link.reWrite()
    assert ble_device.wait(lambda d: sent(d) == [b"\xa5", b"\xa5"], 5.0)
    assert events.seen == []


def test_failed_send_and_failed_reconnection_report_once_then_wait(ble_device, running, log,
                                                                   events):
    link = started(ble_device, events)
    ble_device.fail("WriteValue", 1)
    ble_device.fail("Connect", -1)
    link.write("a5")
    assert wait_until(lambda: GAVE_UP in log, 12.0)
    assert wait_until(lambda: log.count("blecomm") >= 3, 2.0)
    assert events.seen[0] == (FAILED, link)
    assert {e for e, _ in events.seen[1:]} == {LOST}
    assert ble_device.calls.count("Connect") == 7  # the first, then one run only
    assert sent(ble_device) == []


def test_absent_device_is_found_when_it_appears_during_a_reconnection(bluez_peer, running, log):
    """The first attempt looks for the device for 5 s; the reconnection's
    attempt finds it once it shows up."""
    addr = "C0:FF:EE:AB:CD:EF"
    link = RadioLink(None)
    t0 = time.monotonic()
    link.connect(addr, "s", "0000fff1-0000-1000-8000-00805f9b34fb", "d")
    assert wait_until(lambda: log, 8.0)
    assert 4.5 < time.monotonic() - t0 < 7.0
    assert log == [f"재연결 시도 중...0..False {addr}"]
    time.sleep(0.5)
    dev = bluez_peer.device(addr)
    assert wait_until(link.isConnected, 8.0)
    assert log[1:] == [f"재연결 성공...True {addr}", f"재연결 되었습니다. {addr}"]
    assert dev.notifying
    stop()
    assert dev.wait(lambda d: not d.connected, 5.0)
    dev.remove()


# ---------------------------------------------------------------- end of the link thread

def test_program_stop_ends_the_thread_and_only_then_the_link(ble_device, running, log, events):
    link = started(ble_device, events)
    link.write("01")
    assert ble_device.wait(lambda d: len(d.writes) == 1, 2.0)
    del link  # the link thread still holds it
    time.sleep(0.2)
    assert "RadioLink instance is deleted." not in log
    stop()
    assert wait_until(lambda: "RadioLink instance is deleted." in log, 5.0)
    assert log[1:] == [FINALLY, ENDED, "RadioLink instance is deleted."]
    assert ble_device.calls[-2:] == ["StopNotify", "Disconnect"]
    assert not ble_device.connected and events.seen == []


def test_program_not_running_ends_the_thread_at_once(ble_device, log, events):
    link = started(ble_device, events, wait=False)
    assert wait_until(lambda: ENDED in log, 3.0)
    assert log == [FINALLY, ENDED]
    assert ble_device.calls == [] and events.seen == [] and link.isConnected() is False


@pytest.mark.parametrize("failure, lines", [
    (RuntimeError("boom"),
     ["blecomm_E : boom // False", "재연결 시도 중...0..False {a}", "재연결 성공...True {a}",
      "재연결 되었습니다. {a}", "except?", FINALLY, ENDED]),
    # an exit request: no further report; the end then fails (device gone)
    # and the failure report ends the thread before its last line
    (SystemExit(), ["except???", FINALLY]),
])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_failure_of_the_callback_on_the_link_thread_ends_the_loops(ble_device, running, log,
                                                                   failure, lines):
    seen = []
    main = threading.current_thread()

    def callback(event_id, link):
        seen.append(event_id)
        if threading.current_thread() is not main:
            raise failure

    link = started(ble_device, callback)
    ble_device.drop()
    assert wait_until(lambda: not link.isConnected(), 2.0)
    link.write("01")  # fires on this thread: queued
    assert wait_until(lambda: not [t for t in link_threads()], 8.0)
    assert log[2:] == [line.format(a=ble_device.address) for line in lines]
    expected = [LOST, LOST] if isinstance(failure, RuntimeError) else [LOST, LOST, FAILED]
    assert seen == expected
    assert not ble_device.connected
    assert MainData.isRunningZANProgram is True  # the link ended on its own


def test_interpreter_exit_ends_a_running_link_thread(ble_device):
    """A program left running at exit: the link thread ends by itself."""
    paths = [str(pathlib.Path(m.__file__).resolve().parents[2]) for m in (radioLink, mainData)]
    script = textwrap.dedent(f"""
        import sys, time
        sys.path[:0] = {paths!r}
        from Qor.data.mainData import MainData
        from Qor.hulutils.log import HulLog
        from Qor.variable.radioLink import RadioLink
        HulLog.echo = False
        MainData.isRunningZANProgram = True
        link = RadioLink(None)
        link.connect({ble_device.address!r}, "s", {ble_device.characteristic!r}, "d")
        end = time.monotonic() + 10
        while not link.isConnected() and time.monotonic() < end:
            time.sleep(0.01)
        print(link.isConnected(), flush=True)
        import atexit
        atexit.register(lambda: print(HulLog.lines, flush=True))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=30, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == "True"
    assert f"'{FINALLY}', '{ENDED}'" in out.stdout.splitlines()[1]
    assert ble_device.calls[-2:] == ["StopNotify", "Disconnect"]
