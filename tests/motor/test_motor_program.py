"""A program with a motor variable runs against the simulated board: the
manager connects the link at variable creation, system functions drive it,
and the end of the program stops the axis, switches the servo off and
closes the board."""

import gc
import pathlib
import queue
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
for extra in (ROOT / "tests" / "manager", ROOT / "tests" / "engine", ROOT / "host" / "reference"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import conductor_kit as kit  # noqa: E402
import engine_kit as ek  # noqa: E402
from Qor.const.programVarType import ProgramVarType as VT  # noqa: E402
from Qor.const.sysFuncKeyword import SysFuncKeyword as K  # noqa: E402
from Qor.const.sysFuncName import SysFuncName as F  # noqa: E402
from Qor.manager.deviceCaller import DeviceCaller  # noqa: E402
from Qor.manager.flowConductor import FlowConductor  # noqa: E402

def test_program_drives_a_motor_variable(sim, log):
    sim.board(3).inputs = 0b100  # origin sensor on
    axis = ek.param(K.STEPPER_LINK, "axis")
    prog = [
        ek.callfunc(F.FASTECH_SERVO_ON, [axis]),
        ek.callfunc(F.FASTECH_MOVE_VELOCITY, [axis, ek.param(K.DIRECTION, 1, ek.INPUT),
                                              ek.param(K.VELOCITY, 5000, ek.INPUT)]),
        ek.wait_time(0.05),
        ek.callfunc(F.FASTECH_MOVE_STOP, [axis]),
        ek.callfunc(F.FASTECH_GET_SIGNAL, [axis, ek.param(K.SIGNAL_INDEX, 3, ek.INPUT)],
                    [ek.ret("sig")]),
        ek.callfunc(F.FASTECH_MOVE_ORG, [axis]),
    ]
    variables = [kit.link_var(VT.TYPE_FASTECH_MOTOR, "axis", VAR_IP_ADDR="192.0.2.10",
                              VAR_BOARD_ID="3", VAR_BOARD_TYPE="MOTION2"),
                 kit.value_var("sig", 0)]
    dc = DeviceCaller()
    before = set(threading.enumerate())
    errors = kit.Excepthook()
    with errors.installed():
        FlowConductor(queue.Queue(), dc).playProgram(
            kit.program(prog=ek.numbered(prog), variables=variables))
        kit.wait_until(lambda: all(t.daemon for t in set(threading.enumerate()) - before), 10)
    assert errors.errors == []
    driven = [n for n, _ in sim.calls if n in (
        "FAS_ServoEnable", "FAS_MoveVelocity", "FAS_MoveStop", "FAS_GetIOInput",
        "FAS_MoveOriginSingleAxis")]
    assert driven[:5] == ["FAS_ServoEnable", "FAS_MoveVelocity", "FAS_MoveStop", "FAS_GetIOInput",
                          "FAS_MoveOriginSingleAxis"]
    gc.collect()
    board = sim.board(3)
    assert board.address == "192.0.2.10" and not board.connected and not board.servo_on
    assert [c for c in sim.calls if c[0] == "FAS_Connect"] == [("FAS_Connect", (192, 0, 2, 10, 3))]
    motor_lines = [line for line in log if isinstance(line, str) and (
        line.startswith(("FASTECH", "Servo", "Move", "StepperLink", "Function(")))]
    assert motor_lines == ["FASTECH Connected successfully.", "Servo ON", "Move Velocity : 5000 / 1",
                           "Servo OFF", "StepperLink close", "StepperLink instance is deleted."]
    # the program's end dropped the link: stop, servo off, close
    assert [n for n, _ in sim.calls][-1] == "FAS_Close"
