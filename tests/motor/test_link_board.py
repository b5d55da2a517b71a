"""StepperLink: construction, connect, servo switching and its bounded wait,
stop, close and end of life."""

import gc
import shutil
import sys
import threading
import time

import pytest

from motor_kit import ADDRESS, connected
from Qor.data.mainData import MainData
from Qor.variable import stepperLink
from Qor.variable.include_x64.MOTION_EziSERVO2_DEFINE import EZISERVO2_AXISSTATUS
from Qor.variable.include_x64.ReturnCodes_Define import FMM_NO_REPLY, FMM_OK
from Qor.variable.stepperLink import StepperLink

END = ("print", "StepperLink instance is deleted.")


def assert_lock_free(link, sim):
    """Another thread gets the link's lock at once."""
    done = []
    t = threading.Thread(target=lambda: done.append(link.moveStop()))
    t.start()
    t.join(2)
    assert done, "the link's lock was left held"


def test_module_does_not_load_without_the_library(tmp_path, monkeypatch):
    root = tmp_path / "bareroot"
    (root / "variable").mkdir(parents=True)
    shutil.copy(stepperLink.__file__, root / "variable")
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        with pytest.raises(ImportError) as failed:
            __import__("bareroot.variable.stepperLink")
        assert isinstance(failed.value.__cause__, ModuleNotFoundError)
        assert "bareroot.variable.include_x64" in str(failed.value.__cause__)
    finally:
        for key in [k for k in sys.modules if k.startswith("bareroot")]:
            del sys.modules[key]


def test_new_link_makes_no_library_call(sim, lines):
    links = [StepperLink(print), StepperLink(None, 4, "axis"),
             StepperLink(eventCallback=None, name="x", nBdID=7)]
    assert [(k.BoardID, k.name, k.ip_addr, k.EZI_AXISSTATUS) for k in links] == [
        (1, None, None, None), (4, "axis", None, None), (7, "x", None, None)]
    assert sim.calls == [] and lines == []


@pytest.mark.parametrize("addr, board_id, board_type, call", [
    ("192.0.2.10", 2, "MOTION2", (192, 0, 2, 10, 2)),
    ("10.0.0.1.5", 3, "MOTION2", (10, 0, 0, 1, 3)),
    ("10.0.0.1", 1, "motion2", (10, 0, 0, 1, 1)),
    ("10.0.0.1", 1, "OTHER", (10, 0, 0, 1, 1)),
])
def test_connect(addr, board_id, board_type, call, sim, lines):
    link = StepperLink(None)
    assert link.connect(addr, board_id, board_type) is True
    assert sim.called("FAS_Connect") == [call]
    assert (link.ip_addr, link.BoardID) == (addr, board_id)
    expected = EZISERVO2_AXISSTATUS if board_type == "MOTION2" else None
    assert link.EZI_AXISSTATUS is expected
    assert lines == [("print", "FASTECH Connected successfully.")]


@pytest.mark.parametrize("answer, result, line", [
    (0, False, "FASTECH Connection Fail!"),
    (False, False, "FASTECH Connection Fail!"),
    (7, True, "FASTECH Connected successfully."),
])
def test_connect_reports_the_library_answer(answer, result, line, sim, lines):
    sim.answer("FAS_Connect", answer)
    link = StepperLink(None)
    assert link.connect(ADDRESS, 1) is result
    assert lines == [("print", line)]


@pytest.mark.parametrize("addr, error", [
    ("10.0.0", IndexError),      # the fourth piece is wanted inside the lock
    ("10.0.0.x", ValueError),    # before the lock
    ("10.0..1", ValueError),
])
def test_malformed_address_fails_without_library_call(addr, error, sim, lines):
    link = StepperLink(None)
    with pytest.raises(error):
        link.connect(addr, 1)
    assert sim.calls == [] and lines == []
    assert (link.ip_addr, link.BoardID, link.EZI_AXISSTATUS) == (addr, 1, EZISERVO2_AXISSTATUS)
    assert_lock_free(link, sim)


@pytest.mark.parametrize("args, name", [
    ((b"10.0.0.1", 1), "addr"),
    ((ADDRESS, True), "Id"),
    ((ADDRESS, "2"), "Id"),
    ((ADDRESS, 2, None), "boardType"),
])
def test_connect_argument_types(args, name, sim):
    link = StepperLink(None, 5)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        link.connect(*args)
    assert (link.ip_addr, link.BoardID, sim.calls) == (None, 5, [])


# ---------------------------------------------------------------- servo

def test_servo_on_and_off(link, sim, lines):
    assert link.setServoOn() is True
    names = [n for n, _ in sim.calls]
    assert names[:2] == ["FAS_GetAxisStatus", "FAS_ServoEnable"]
    assert len(names) >= 3 and set(names[2:]) == {"FAS_GetAxisStatus"}  # the wait
    assert link.setServoOn() is True
    assert link.setServoOff() is True
    assert link.setServoOff() is True
    assert sim.called("FAS_ServoEnable") == [(1, 1), (1, 0)]
    assert lines == [("print", "Servo ON"), ("Log", "Servo is already ON"),
                     ("print", "Servo OFF"), ("Log", "Servo is already OFF")]


@pytest.mark.parametrize("name, line", [
    ("FAS_GetAxisStatus", "Function(FAS_GetAxisStatus) was failed."),
    ("FAS_ServoEnable", "Function(FAS_ServoEnable) was failed."),
])
def test_servo_on_failure_codes(name, line, link, sim, lines):
    sim.fail(name, FMM_NO_REPLY)
    assert link.setServoOn() is False
    assert lines == [("print", line)]
    assert sim.called("FAS_GetAxisStatus") == [(1,)]  # no wait after either failure


def test_failed_status_read_during_the_wait(link, sim, lines):
    sim.board(1).servo_delay = 1.0
    sim.hook("FAS_ServoEnable", lambda *a: sim.fail("FAS_GetAxisStatus", FMM_NO_REPLY))
    assert link.setServoOn() is False
    assert len(sim.called("FAS_GetAxisStatus")) == 2
    assert lines == [("print", "Function(FAS_GetAxisStatus) was failed.")]


@pytest.mark.parametrize("switch, line", [("setServoOn", "Servo ON wait timeout!"),
                                          ("setServoOff", "Servo OFF wait timeout!")])
def test_servo_wait_is_bounded(switch, line, sim, lines):
    link = connected(sim, servo=switch == "setServoOff")
    lines.clear()
    sim.board(1).report_servo = False
    StepperLink.servoWaitTimeout = 0.1
    started = time.monotonic()
    assert getattr(link, switch)() is False
    assert 0.1 <= time.monotonic() - started < 3.0
    assert lines == [("print", line)]
    assert len(sim.called("FAS_GetAxisStatus")) >= 2  # polled until the bound


def test_servo_wait_bound_setting():
    assert StepperLink.servoWaitTimeout == 5.0
    StepperLink.servoWaitTimeout = 2
    assert StepperLink.servoWaitTimeout == 2.0
    for bad, error in [("1", TypeError), (True, TypeError), (-1, ValueError),
                       (float("nan"), ValueError)]:
        with pytest.raises(error):
            StepperLink.servoWaitTimeout = bad
    assert StepperLink.servoWaitTimeout == 2.0


def test_servo_without_the_flag_set_fails_after_a_good_read(sim, lines):
    link = StepperLink(None)
    link.connect(ADDRESS, 1, "MOTION3")
    with pytest.raises(AttributeError, match="FFLAG_SERVOON"):
        link.setServoOn()
    assert sim.called("FAS_ServoEnable") == [] and lines[-1][1].startswith("FASTECH")
    sim.fail("FAS_GetAxisStatus", FMM_NO_REPLY)
    assert link.setServoOff() is False  # a failed read still answers first
    assert_lock_free(link, sim)


def test_library_raising_passes_out_with_the_lock_released(link, sim, lines):
    sim.raise_on("FAS_ServoEnable", RuntimeError("bus fault"))
    with pytest.raises(RuntimeError, match="bus fault"):
        link.setServoOn()
    assert lines == []
    assert_lock_free(link, sim)


# ---------------------------------------------------------------- stop, close

@pytest.mark.parametrize("code, result, log", [
    (FMM_OK, True, []),
    (FMM_NO_REPLY, False, [("print", "Function(FAS_MoveStop) was failed.")]),
])
def test_move_stop(code, result, log, link, sim, lines):
    sim.fail("FAS_MoveStop", code)
    assert link.moveStop() is result
    assert lines == log and sim.calls == [("FAS_MoveStop", (1,))]


def test_close_does_not_wait_for_the_lock(link, sim, lines, blocked):
    entered, release = blocked("FAS_MoveStop")
    holder = threading.Thread(target=link.moveStop)
    holder.start()
    assert entered.wait(2)
    assert link.close() is None
    assert sim.called("FAS_Close") == [(1,)] and not sim.board(1).connected
    assert lines == [("print", "StepperLink close")]
    release.set()
    holder.join(2)


def test_the_callback_is_never_called(events, sim, running):
    link = StepperLink(events, 9)
    sim.board(9).reachable = False
    assert link.connect(ADDRESS, 9) is False
    assert link.setServoOn() is False and link.moveStop() is False
    del link
    gc.collect()
    assert events.calls == [] and MainData.isRunningZANProgram is True


# ---------------------------------------------------------------- end of life

def test_end_of_life_stops_switches_off_and_closes(sim, lines):
    link = connected(sim, servo=True)
    lines.clear()
    del link
    gc.collect()
    assert [n for n, _ in sim.calls][:3] == ["FAS_MoveStop", "FAS_GetAxisStatus", "FAS_ServoEnable"]
    assert sim.calls[-1] == ("FAS_Close", (1,))
    assert lines == [("print", "Servo OFF"), ("print", "StepperLink close"), END]
    assert not sim.board(1).servo_on and not sim.board(1).connected


def test_end_of_life_of_a_link_that_never_connected(sim, lines):
    StepperLink(None, 6)
    gc.collect()
    assert [n for n, _ in sim.calls] == ["FAS_MoveStop", "FAS_GetAxisStatus", "FAS_Close"]
    assert lines == [("print", "Function(FAS_MoveStop) was failed."),
                     ("print", "Function(FAS_GetAxisStatus) was failed."),
                     ("print", "StepperLink close"), END]


@pytest.mark.parametrize("setup, calls", [
    # stop raises: servo off is skipped, the board is closed all the same
    (lambda sim, link: sim.raise_on("FAS_MoveStop", RuntimeError("x")),
     ["FAS_MoveStop", "FAS_Close"]),
    # another board type: servo off fails at its flag test
    (lambda sim, link: setattr(link, "EZI_AXISSTATUS", None),
     ["FAS_MoveStop", "FAS_GetAxisStatus", "FAS_Close"]),
])
def test_end_of_life_closes_whatever_failed_before(setup, calls, sim, lines):
    link = connected(sim, servo=True)
    lines.clear()
    setup(sim, link)
    del link
    gc.collect()
    assert [n for n, _ in sim.calls] == calls
    assert lines == [("print", "StepperLink close")]  # no end line after a raise
    assert not sim.board(1).connected


def test_end_of_life_of_a_link_in_a_reference_cycle(sim, lines):
    class Owner:
        def on_event(self, event_id, link):
            pass

    owner = Owner()
    owner.link = StepperLink(owner.on_event)  # owner -> link -> bound method -> owner
    assert owner.link.connect(ADDRESS, 1)
    del owner
    gc.collect()
    assert sim.calls[-1] == ("FAS_Close", (1,)) and not sim.board(1).connected
    assert lines[-2:] == [("print", "StepperLink close"), END]
