"""StepperLink: motion commands, alarm reset, motion wait and the origin
direction parameters."""

import time

import pytest

from motor_kit import ADDRESS
from Qor.variable.include_x64.MOTION_EziSERVO2_DEFINE import EZISERVO2_AXISSTATUS as F
from Qor.variable.include_x64.ReturnCodes_Define import FMM_NO_REPLY, FMM_OK
from Qor.variable.stepperLink import StepperLink

COMMANDS = [
    # operation, arguments, library function, its arguments after the board id, success line
    ("moveIncPos", (-200, 1000), "FAS_MoveSingleAxisIncPos", (-200, 1000),
     "Move Inc Pos : -200 / 1000"),
    ("moveAbsPos", (500, 1000), "FAS_MoveSingleAxisAbsPos", (500, 1000), None),
    ("moveVelocity", (1, 5000), "FAS_MoveVelocity", (5000, 1), "Move Velocity : 5000 / 1"),
    ("emgStop", (), "FAS_EmergencyStop", (), None),
    ("moveOrigin", (), "FAS_MoveOriginSingleAxis", (), None),
]


@pytest.mark.parametrize("op, args, fn, fn_args, line", COMMANDS)
def test_motion_command(op, args, fn, fn_args, line, moving_link, sim, lines):
    assert getattr(moving_link, op)(*args) is True
    assert sim.calls == [(fn, (1,) + fn_args)]
    assert lines == ([("print", line)] if line else [])


@pytest.mark.parametrize("op, args, fn, fn_args, line", COMMANDS)
def test_motion_command_failure_code(op, args, fn, fn_args, line, moving_link, sim, lines):
    sim.fail(fn, FMM_NO_REPLY)
    assert getattr(moving_link, op)(*args) is False
    assert lines == [("print", f"Function({fn}) was failed.")]


def test_board_refusing_a_move_is_a_failure(link, lines):
    assert link.moveVelocity(0, 100) is False  # servo off
    assert lines == [("print", "Function(FAS_MoveVelocity) was failed.")]


@pytest.mark.parametrize("op, args, name", [
    ("moveIncPos", (True, 10), "pulse"),
    ("moveIncPos", (10, 1.5), "velocity"),
    ("moveAbsPos", (None, 10), "TargetPos"),
    ("moveVelocity", (True, 10), "Dir"),
    ("moveVelocity", (1, "10"), "TargetVeloc"),
    ("waitForMotionDone", (True,), "timeout_ms"),
])
def test_argument_types_are_refused_at_entry(op, args, name, link, sim, lines):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        getattr(link, op)(*args)
    assert sim.calls == [] and lines == []


def test_library_raising_in_a_move_passes_out(moving_link, sim, lines):
    sim.raise_on("FAS_MoveSingleAxisAbsPos", OSError("no route"))
    with pytest.raises(OSError, match="no route"):
        moving_link.moveAbsPos(1, 1)
    assert lines == []
    assert moving_link.moveStop() is True  # the lock was released


@pytest.mark.parametrize("answer, result", [(FMM_OK, FMM_OK), (FMM_NO_REPLY, FMM_NO_REPLY),
                                            (None, None)])
def test_alarm_reset_hands_the_code_on(answer, result, link, sim, lines):
    sim.answer("FAS_ServoAlarmReset", answer)
    assert link.servoAlarmReset() is result and lines == []


def test_alarm_reset_refuses_a_code_that_is_no_integer(link, sim):
    sim.answer("FAS_ServoAlarmReset", "0")
    with pytest.raises(TypeError, match="Expected int, got str"):
        link.servoAlarmReset()


# ---------------------------------------------------------------- motion wait

def test_wait_for_the_end_of_a_move(moving_link, sim, lines):
    assert moving_link.moveIncPos(300, 3000)  # 0.1 s
    assert moving_link.waitForMotionDone() is True
    assert moving_link.getActualPos() == 300
    assert lines[-1] == ("print", "Motion Done!")


def test_wait_at_rest_returns_after_one_poll(moving_link, sim, lines):
    started = time.monotonic()
    assert moving_link.waitForMotionDone() is True
    assert 0.01 <= time.monotonic() - started < 3.0
    assert sim.calls == [("FAS_GetAxisStatus", (1,))]
    assert lines == [("print", "Motion Done!")]


@pytest.mark.parametrize("answer", [
    (FMM_OK, F.FFLAG_MOTIONING | F.FFLAG_INPOSITION),  # in position but moving
    (FMM_OK, F.FFLAG_SERVOON),                         # stopped, not in position
    (FMM_NO_REPLY, F.FFLAG_INPOSITION),                 # a failed read never counts
])
def test_wait_runs_to_its_time_out(answer, link, sim, lines):
    sim.answer("FAS_GetAxisStatus", answer)
    started = time.monotonic()
    assert link.waitForMotionDone(60) is False
    assert 0.06 <= time.monotonic() - started < 3.0
    assert 1 <= len(sim.calls) <= 7  # one read per 10 ms at the most
    assert lines[-1] == ("print", "Motion wait timeout!")


def test_negative_time_out_makes_exactly_one_read(link, sim, lines):
    assert link.waitForMotionDone(-1) is False
    assert len(sim.calls) == 1
    assert lines == [("print", "Motion wait timeout!")]


def test_wait_survives_a_raising_read_and_needs_the_flag_set(link, sim, lines):
    sim.raise_on("FAS_GetAxisStatus", OSError("x"), times=1)
    sim.answer("FAS_GetAxisStatus", (FMM_OK, F.FFLAG_INPOSITION))
    assert link.waitForMotionDone(1000) is True
    assert lines == [("print", "getAxisStatus exception: x"), ("print", "Motion Done!")]
    other = StepperLink(None)
    other.connect(ADDRESS, 1, "MOTION3")
    with pytest.raises(AttributeError, match="FFLAG_MOTIONING"):
        other.waitForMotionDone(1000)


# ---------------------------------------------------------------- origin direction

@pytest.mark.parametrize("current, direction, offset", [(0, 1, -1200), (1, 0, 1200),
                                                       (2, 0, 1200)])
def test_toggle_origin_direction(current, direction, offset, link, sim, lines):
    link.BoardID = 1
    sim.board(1).params[18] = current
    assert link.toggleOriginDirection() is True
    assert sim.calls == [("FAS_GetParameter", (1, 18)), ("FAS_SetParameter", (1, 18, direction)),
                         ("FAS_SetParameter", (1, 19, offset))]
    assert lines == [("Log", f"Origin Set Changed - BoardID: 1 direction: {direction}"
                             f" / offset: {offset}")]


def test_toggle_twice_restores_the_direction(link, sim):
    assert link.toggleOriginDirection() and link.toggleOriginDirection()
    assert sim.board(1).params[18] == 0 and sim.board(1).params[19] == 1200


@pytest.mark.parametrize("fault, line, params", [
    (("fail", "FAS_GetParameter"), "toggleOrigin... - FAS_GetParameter(18) failed. BoardID: 1",
     (0, 1200)),
    (("fail", "FAS_SetParameter", 1), "toggleOrigin... - FAS_SetParameter(18) failed.",
     (0, 1200)),
    (("fail_second",), "toggleOrigin... - FAS_SetParameter(19) failed.", (1, 1200)),
    (("raise",), "toggleOriginDirectionWithOffset exception: gone", (0, 1200)),
    (("answer",), "toggleOriginDirectionWithOffset exception: "
                  "not enough values to unpack (expected 2, got 1)", (0, 1200)),
])
def test_toggle_failures(fault, line, params, link, sim, lines):
    kind = fault[0]
    if kind == "fail":
        sim.fail(fault[1], FMM_NO_REPLY, times=1)
    elif kind == "fail_second":
        sim.hook("FAS_SetParameter", lambda b, n, v: n == 19 and sim.fail(
            "FAS_SetParameter", FMM_NO_REPLY, times=1))
    elif kind == "raise":
        sim.raise_on("FAS_GetParameter", RuntimeError("gone"))
    else:
        sim.answer("FAS_GetParameter", (0,))
    assert link.toggleOriginDirection() is False
    assert lines == [("print", line)]
    assert (sim.board(1).params[18], sim.board(1).params[19]) == params
    assert link.moveStop() is True  # the lock is free


def test_toggle_lets_the_exit_request_through(link, sim):
    sim.raise_on("FAS_GetParameter", SystemExit())
    with pytest.raises(SystemExit):
        link.toggleOriginDirection()
