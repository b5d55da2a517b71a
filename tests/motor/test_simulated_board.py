"""The simulated motion library that stands in for the vendor's: answers,
board behaviour over time, and fault injection."""

import importlib
import time

import pytest

from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as m
from Qor.variable.include_x64.MOTION_EziSERVO2_DEFINE import EZISERVO2_AXISSTATUS as F
from Qor.variable.include_x64.ReturnCodes_Define import (FMM_BOARD_NOT_CONNECTED,
                                                         FMM_COMMAND_REFUSED, FMM_NO_REPLY, FMM_OK)


def wait_for(predicate, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.002)


@pytest.fixture
def on(sim):
    """Board 1 connected, servo on."""
    assert m.FAS_Connect(192, 0, 2, 10, 1) == 1
    assert m.FAS_ServoEnable(1, 1) == FMM_OK
    wait_for(lambda: sim.board(1).servo_on)
    return sim.board(1)


def test_wrapper_modules_load_from_the_host_tree_beside_the_installed_one():
    import Qor.variable
    assert len(Qor.variable.__path__) == 2  # installed modules + host stand-in
    for name in ("FAS_EziMOTIONPlusE", "MOTION_DEFINE", "ReturnCodes_Define",
                 "MOTION_EziSERVO2_DEFINE"):
        assert importlib.import_module(f"Qor.variable.include_x64.{name}")


@pytest.mark.parametrize("args, answer", [
    ((192, 0, 2, 10, 1), 1),
    ((256, 0, 2, 10, 1), 0),   # address byte out of range
    ((10, 0, 0, 1, 255), 0),   # board id out of range
])
def test_connect(args, answer, sim):
    assert m.FAS_Connect(*args) == answer
    assert sim.board(args[4]).connected is bool(answer)


def test_unreachable_board_and_closed_board(sim):
    sim.board(3).reachable = False
    assert m.FAS_Connect(10, 0, 0, 1, 3) == 0
    assert m.FAS_GetAxisStatus(3) == (FMM_BOARD_NOT_CONNECTED, 0)
    assert m.FAS_Connect(10, 0, 0, 1, 4) == 1
    m.FAS_Close(4)
    assert m.FAS_MoveStop(4) == FMM_BOARD_NOT_CONNECTED


@pytest.mark.parametrize("call", [
    lambda: m.FAS_GetAxisStatus(True),
    lambda: m.FAS_MoveVelocity(1, 1000.0, 1),
    lambda: m.FAS_Connect(192, 0, 2, None, 1),
])
def test_numbers_must_be_ints(call):
    with pytest.raises(TypeError):
        call()


def test_servo_switches_after_its_delay_and_not_at_all_when_it_never_reports(sim):
    m.FAS_Connect(192, 0, 2, 10, 1)
    board = sim.board(1)
    board.servo_delay = 0.3
    assert m.FAS_ServoEnable(1, 1) == FMM_OK
    assert m.FAS_GetAxisStatus(1)[1] & F.FFLAG_SERVOON == 0
    wait_for(lambda: m.FAS_GetAxisStatus(1)[1] & F.FFLAG_SERVOON)
    board.report_servo = False
    m.FAS_ServoEnable(1, 0)
    time.sleep(0.1)
    assert m.FAS_GetAxisStatus(1)[1] & F.FFLAG_SERVOON


def test_moves_need_the_servo(sim):
    m.FAS_Connect(192, 0, 2, 10, 1)
    assert m.FAS_MoveSingleAxisIncPos(1, 100, 1000) == FMM_COMMAND_REFUSED
    assert m.FAS_MoveOriginSingleAxis(1) == FMM_COMMAND_REFUSED


def test_a_move_runs_for_its_time_and_ends_in_position(on):
    assert m.FAS_MoveSingleAxisIncPos(1, 600, 2000) == FMM_OK  # 0.3 s
    code, bits = m.FAS_GetAxisStatus(1)
    assert bits & F.FFLAG_MOTIONING and not bits & F.FFLAG_INPOSITION
    assert m.FAS_GetActualVel(1) == (FMM_OK, 2000)
    wait_for(lambda: not on.moving)
    assert m.FAS_GetActualPos(1) == (FMM_OK, 600) == m.FAS_GetCommandPos(1)
    assert m.FAS_GetAxisStatus(1)[1] & F.FFLAG_INPOSITION
    assert m.FAS_MoveSingleAxisAbsPos(1, -100, 30000) == FMM_OK
    wait_for(lambda: not on.moving)
    assert on.actual_pos == -100 and m.FAS_GetActualVel(1) == (FMM_OK, 0)


def test_velocity_move_runs_until_stopped_and_origin_search_ends_at_zero(on):
    assert m.FAS_MoveVelocity(1, 10000, 0) == FMM_OK
    time.sleep(0.03)
    assert on.moving and on.actual_pos < 0 and on.velocity == -10000
    assert m.FAS_MoveStop(1) == FMM_OK
    wait_for(lambda: not on.moving)
    assert m.FAS_MoveOriginSingleAxis(1) == FMM_OK
    assert m.FAS_GetAxisStatus(1)[1] & F.FFLAG_ORIGINRETURNING
    wait_for(lambda: not on.moving)
    assert on.actual_pos == 0 and m.FAS_GetAxisStatus(1)[1] & F.FFLAG_ORIGINRETOK


def test_alarm_drops_the_servo_until_reset(on):
    on.alarm()
    assert m.FAS_GetAxisStatus(1)[1] & (F.FFLAG_SERVOALARM | F.FFLAG_SERVOON) == F.FFLAG_SERVOALARM
    assert m.FAS_ServoEnable(1, 1) == FMM_COMMAND_REFUSED
    assert m.FAS_ServoAlarmReset(1) == FMM_OK
    assert m.FAS_ServoEnable(1, 1) == FMM_OK


def test_outputs_inputs_positions_and_parameters(on):
    assert m.FAS_SetIOOutput(1, 0b101, 0) == FMM_OK
    assert m.FAS_SetIOOutput(1, 0, 0b001) == FMM_OK
    assert on.outputs == 0b100
    on.inputs = 7
    assert m.FAS_GetIOInput(1) == (FMM_OK, 7)
    m.FAS_SetCommandPos(1, 5)
    assert (m.FAS_GetCommandPos(1), m.FAS_GetActualPos(1)) == ((FMM_OK, 5), (FMM_OK, 0))
    assert m.FAS_ClearPosition(1) == FMM_OK and on.command_pos == 0
    assert m.FAS_GetParameter(1, 18) == (FMM_OK, 0)
    assert m.FAS_SetParameter(1, 18, 1) == FMM_OK and on.params[18] == 1
    assert m.FAS_GetParameter(1, 99)[0] != FMM_OK


def test_faults(on, sim):
    on.inputs = 5
    sim.fail("FAS_GetIOInput", FMM_NO_REPLY, times=1)
    assert m.FAS_GetIOInput(1) == (FMM_NO_REPLY, 5)  # the code with the board's value
    assert m.FAS_GetIOInput(1) == (FMM_OK, 5)          # only once
    sim.fail("FAS_MoveStop", FMM_NO_REPLY, board=2)
    assert m.FAS_MoveStop(1) == FMM_OK                 # other boards are not affected
    sim.answer("FAS_GetAxisStatus", (0, 1, 2))
    assert m.FAS_GetAxisStatus(1) == (0, 1, 2)
    sim.raise_on("FAS_ClearPosition", OSError("gone"))
    with pytest.raises(OSError, match="gone"):
        m.FAS_ClearPosition(1)
    assert sim.called("FAS_ClearPosition") == [(1,)]
    sim.clear_faults()
    assert m.FAS_ClearPosition(1) == FMM_OK
