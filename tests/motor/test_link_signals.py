"""StepperLink: outputs, inputs, axis status, positions and clearing them."""

import threading
import time

import pytest

from motor_kit import connected
from Qor.variable.include_x64 import MOTION_EziSERVO2_DEFINE as D
from Qor.variable.include_x64.ReturnCodes_Define import FMM_NO_REPLY, FMM_OK


@pytest.mark.parametrize("index, on_off, masks", [
    (1, 1, (D.SERVO2_OUT_BITMASK_USEROUT0, 0)),
    (1, 0, (0, D.SERVO2_OUT_BITMASK_USEROUT0)),
    (1, 2, (0, D.SERVO2_OUT_BITMASK_USEROUT0)),
    (1, -1, (0, D.SERVO2_OUT_BITMASK_USEROUT0)),
    (8, 1, (D.SERVO2_OUT_BITMASK_USEROUT7, 0)),
])
def test_set_output(index, on_off, masks, link, sim, lines):
    assert link.setIOOutput(index, on_off) is True
    assert sim.calls == [("FAS_SetIOOutput", (1,) + masks)] and lines == []
    assert sim.board(1).outputs == masks[0]


@pytest.mark.parametrize("op, index, answer, line", [
    ("setIOOutput", 9, False, "setIOOutput - Invalid Index"),
    ("setIOOutput", 0, False, "setIOOutput - Invalid Index"),
    ("setIOOutput", -1, False, "setIOOutput - Invalid Index"),
    ("setIOOutput", 2 ** 70, False, "setIOOutput - Invalid Index"),
    ("getIoInput", 0, None, "getIoInput - Invalid Index"),
    ("getIoInput", 4, None, "getIoInput - Invalid Index"),
    ("getIoInput", 9, None, "getIoInput - Invalid Index"),
    ("getIoInput", 19, None, "getIoInput - Invalid Index"),
])
def test_invalid_index_does_not_wait_for_the_lock(op, index, answer, line, link, sim, lines,
                                                  blocked):
    entered, release = blocked("FAS_MoveStop")
    holder = threading.Thread(target=link.moveStop)
    holder.start()
    assert entered.wait(2)
    args = (index, 1) if op == "setIOOutput" else (index,)
    assert getattr(link, op)(*args) is answer
    assert lines == [("print", line)] and sim.called(op) == []
    release.set()
    holder.join(2)


def test_output_failure_line(sim, lines):
    link = connected(sim, board_id=3)
    lines.clear()
    sim.fail("FAS_SetIOOutput", FMM_NO_REPLY)
    assert link.setIOOutput(8, 1) is False
    assert lines == [("print", "Function(FAS_SetIOOutput) was failed. BoardID: 3, Index: 8, "
                               "OnOff: 1")]


@pytest.mark.parametrize("op, args", [("setIOOutput", (True, 1)), ("setIOOutput", (1, None)),
                                      ("getIoInput", (None,)), ("getIoInput", (1.0,))])
def test_index_types(op, args, link, sim, lines):
    with pytest.raises(TypeError, match="Argument '(Index|OnOff)' has incorrect type"):
        getattr(link, op)(*args)
    assert sim.calls == [] and lines == []


@pytest.mark.parametrize("index, inputs, value", [
    (3, 7, 1),
    (3, 3, 0),
    (1, D.SERVO2_IN_BITMASK_LIMITP, 1),
    (2, ~D.SERVO2_IN_BITMASK_LIMITN & 0xFFFFFFFF, 0),
    (10, D.SERVO2_IN_BITMASK_USERIN0, 1),
    (18, D.SERVO2_IN_BITMASK_USERIN8, 1),
    (18, D.SERVO2_IN_BITMASK_USERIN7, 0),
])
def test_get_input(index, inputs, value, link, sim, lines):
    sim.board(1).inputs = inputs
    result = link.getIoInput(index)
    assert result == value and type(result) is int
    assert sim.calls == [("FAS_GetIOInput", (1,))] and lines == []


def test_get_input_failure_code(link, sim, lines):
    sim.board(1).inputs = 0xFFFF
    sim.fail("FAS_GetIOInput", FMM_NO_REPLY)
    assert link.getIoInput(3) is None
    assert lines == [("print", "Function(FAS_GetIOInput) was failed. BoardID: 1")]


def test_input_and_output_let_library_failures_out(link, sim, lines):
    sim.raise_on("FAS_GetIOInput", OSError("bus"))
    sim.answer("FAS_SetIOOutput", object())  # compares unequal: a failure, not a raise
    with pytest.raises(OSError):
        link.getIoInput(1)
    assert link.setIOOutput(1, 1) is False
    assert link.moveStop() is True


# ---------------------------------------------------------------- status and positions

@pytest.mark.parametrize("fault, result, log", [
    (None, (FMM_OK, 0), []),
    (("fail", FMM_NO_REPLY), (FMM_NO_REPLY, 0),
     [("print", "Function(FAS_GetAxisStatus) was failed. BoardID: 1")]),
    (("answer", (FMM_NO_REPLY, 0x40)), (FMM_NO_REPLY, 0x40),
     [("print", "Function(FAS_GetAxisStatus) was failed. BoardID: 1")]),
    (("raise", OSError("bus")), (None, None), [("print", "getAxisStatus exception: bus")]),
    (("answer", 5), (None, None),
     [("print", "getAxisStatus exception: cannot unpack non-iterable int object")]),
    (("answer", (0, 1, 2)), (None, None),
     [("print", "getAxisStatus exception: too many values to unpack (expected 2)")]),
])
def test_axis_status(fault, result, log, link, sim, lines):
    if fault:
        getattr(sim, {"fail": "fail", "answer": "answer", "raise": "raise_on"}[fault[0]])(
            "FAS_GetAxisStatus", fault[1])
    assert link.getAxisStatus() == result
    assert lines == log


@pytest.mark.parametrize("op, fn, fail_text, exception_text", [
    ("getActualPos", "FAS_GetActualPos", "Function(FAS_GetActualPos) was failed. BoardID: ",
     "getActualPos exception: "),
    ("getActualVelocity", "FAS_GetActualVel",
     "Function(FAS_GetActualVelocity) was failed. BoardID: ", "getActualVelocity exception: "),
])
def test_position_and_velocity_readers(op, fn, fail_text, exception_text, moving_link, sim,
                                       lines):
    assert moving_link.moveVelocity(1, 20000)
    lines.clear()
    # the board has moved its first pulse 50 us after the start
    deadline = time.monotonic() + 5.0
    while (value := getattr(moving_link, op)()) == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert value > 0 and sim.calls[-1] == (fn, (1,))
    sim.fail(fn, FMM_NO_REPLY, times=1)
    assert getattr(moving_link, op)() is None
    sim.raise_on(fn, ValueError("bad"), times=1)
    assert getattr(moving_link, op)() is None
    assert lines == [("print", fail_text + "1"), ("print", exception_text + "bad")]


def test_reader_waiting_for_the_lock_uses_the_board_id_set_meanwhile(sim, lines, blocked):
    link = connected(sim, board_id=1)
    other = connected(sim, board_id=2)  # kept: its end of life would close board 2
    entered, release = blocked("FAS_MoveStop")
    holder = threading.Thread(target=link.moveStop)
    holder.start()
    assert entered.wait(2)
    got = []
    reader = threading.Thread(target=lambda: got.append(link.getActualPos()))
    reader.start()
    reader.join(0.1)  # now waiting for the lock
    link.BoardID = 2
    release.set()
    holder.join(5)
    reader.join(5)
    assert got == [0] and sim.calls[-1] == ("FAS_GetActualPos", (2,))
    del other


# ---------------------------------------------------------------- clear position

def test_clear_position_stops_clears_and_checks(moving_link, sim, lines):
    sim.board(1).stop_time = 0  # at rest at once: the read-back finds both at 0
    assert moving_link.moveIncPos(1000, 10000)
    sim.calls.clear()
    assert moving_link.clearPosition() is True
    assert [n for n, _ in sim.calls] == ["FAS_MoveStop", "FAS_ClearPosition", "FAS_GetCommandPos",
                                         "FAS_GetActualPos"]


def test_clear_position_with_both_flags_false_makes_one_call(link, sim):
    assert link.clearPosition(ensure_stopped=0, verify=[]) is True
    assert sim.calls == [("FAS_ClearPosition", (1,))]


@pytest.mark.parametrize("reads, corrected", [
    ({"FAS_GetCommandPos": (FMM_OK, 5)}, True),
    ({"FAS_GetActualPos": (FMM_OK, -3)}, True),
    ({"FAS_GetCommandPos": (FMM_NO_REPLY, 5)}, False),
    ({}, False),
])
def test_clear_position_read_back(reads, corrected, link, sim, lines):
    for name, answer in reads.items():
        sim.answer(name, answer)
    sim.fail("FAS_SetCommandPos", FMM_NO_REPLY)  # corrections are not examined
    assert link.clearPosition(False) is True
    fixes = [c for c in sim.calls if c[0] in ("FAS_SetCommandPos", "FAS_SetActualPos")]
    assert fixes == ([("FAS_SetCommandPos", (1, 0)), ("FAS_SetActualPos", (1, 0))]
                     if corrected else [])
    assert lines == []


def test_clear_position_goes_on_after_a_failed_stop(link, sim, lines):
    sim.fail("FAS_MoveStop", FMM_NO_REPLY)
    assert link.clearPosition(verify=False) is True
    assert lines == [("print", "Function(FAS_MoveStop) was failed.")]


def test_clear_position_failure_code(link, sim, lines):
    sim.fail("FAS_ClearPosition", FMM_NO_REPLY)
    assert link.clearPosition() is False
    assert sim.calls[-1][0] == "FAS_ClearPosition"
    assert lines == [("print", "Function(FAS_ClearPosition) was failed.")]


def test_clear_position_catches_a_raise(sim, lines):
    link = connected(sim, board_id=2)
    lines.clear()
    sim.raise_on("FAS_MoveStop", RuntimeError("lost"))
    assert link.clearPosition() is False
    assert lines == [("print", "clearPosition exception: lost. boardID: 2")]
    sim.clear_faults()
    assert link.moveStop() is True
