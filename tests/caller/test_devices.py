"""Grippers and the order display over a real TCP peer; the motor axis
functions on a recording motor link."""

import pytest

from doubles import RecordingMotor, ScriptedSocket
from net_peers import wait_until

DH_FAIL = {"holdDHGripper": "그리퍼 hold 명령 전송 실패",
           "releaseDHGripper": "그리퍼 Release 명령 전송 실패",
           "initDHGripperVar": "그리퍼 초기화 명령 전송 실패"}


@pytest.mark.parametrize("op, wire, needs_program", [
    ("initDHGripperVar", "01 06 01 00 00 01 49 F6", True),
    ("holdDHGripper", "01 06 01 03 00 00 78 36", True),
    ("releaseDHGripper", "01 06 01 03 03 E8 78 88", True),
    ("initJodellGripper", "09 06 03 E8 00 01 C9 32", False),
    ("holdJodellGripper", "09 10 03 E8 00 03 06 00 09 00 00 FF FF AE 81", False),
    ("releaseJodellGripper", "09 10 03 E8 00 03 06 00 09 FF 00 FF FF 9E 95", False),
])
def test_gripper_frames_on_the_wire(dc, socket_link, running, log, op, wire, needs_program,
                                    monkeypatch):
    link, peer = socket_link
    from Qor.data.mainData import MainData
    monkeypatch.setattr(MainData, "isRunningZANProgram", needs_program)
    assert getattr(dc, op)(link) is None
    expected = bytes.fromhex(wire)
    assert wait_until(lambda: peer.data == expected)
    assert log == []


def test_dh_gripper_writes_again_after_refused_writes(dc, running, log):
    link = ScriptedSocket([False, False, True])
    dc.holdDHGripper(link)
    assert link.calls == [("0106010300007836", 1)] * 3
    assert log == [DH_FAIL["holdDHGripper"]] * 2


def test_dh_gripper_ends_when_the_program_stops(dc, running, log, in_thread):
    from Qor.data.mainData import MainData
    link = ScriptedSocket([False] * 10000)
    call = in_thread(dc.releaseDHGripper, link)
    assert wait_until(lambda: len(log) >= 2)
    MainData.isRunningZANProgram = False
    call.join()
    assert set(log) == {DH_FAIL["releaseDHGripper"]}


@pytest.mark.parametrize("op", list(DH_FAIL))
def test_dh_gripper_without_program_sends_nothing(dc, log, op):
    link = ScriptedSocket()
    getattr(dc, op)(link)
    assert link.calls == [] and log == []


def test_jodell_gripper_ignores_a_refused_write(dc, running, log):
    link = ScriptedSocket([False])
    dc.holdJodellGripper(link)
    assert len(link.calls) == 1 and log == []


@pytest.mark.parametrize("op", ["initDHGripperVar", "initJodellGripper"])
def test_gripper_without_link_fails(dc, running, op):
    with pytest.raises(AttributeError):
        getattr(dc, op)(None)


@pytest.mark.parametrize("slot, number, wire", [
    ("A3", 127, b"$A3127%"),
    ("", 0, b"$0%"),
    ("B", -5, b"$B-5%"),
    ("트레이", 12, "$트레이12%".encode()),
])
def test_order_display_text(dc, socket_link, slot, number, wire):
    link, peer = socket_link
    assert dc.order_UI_SendData(link, slot, number) is None
    assert wait_until(lambda: peer.data == wire)


def test_order_display_ignores_a_failed_write(dc):
    link = ScriptedSocket([False])
    dc.order_UI_SendData(link, "A", 1)
    assert link.calls == [("$A1%", 2)]


@pytest.mark.parametrize("op, args, call, answer, result", [
    ("fastech_ServoOn", (), ("setServoOn", ()), False, None),
    ("fastech_ServoOff", (), ("setServoOff", ()), True, None),
    ("fastech_MoveVelocity", (1, 5000), ("moveVelocity", (1, 5000)), False, None),
    ("fastech_MovePulse", (-2000, 3000), ("moveIncPos", (-2000, 3000)), True, None),
    ("fastech_MoveStop", (), ("moveStop", ()), True, None),
    ("fastech_MoveOrigin", (), ("moveOrigin", ()), False, None),
    ("fastech_GetIOInput", (3,), ("getIoInput", (3,)), 1, 1),
    ("fastech_GetIOInput", (5,), ("getIoInput", (5,)), None, None),
])
def test_motor_functions_make_one_link_call(dc, op, args, call, answer, result):
    motor = RecordingMotor(**{call[0]: answer})
    assert getattr(dc, op)(motor, *args) == result
    assert motor.calls == [call]


def test_motor_link_errors_pass_through(dc):
    class Broken:
        def moveStop(self):
            raise RuntimeError("board gone")

    with pytest.raises(RuntimeError, match="board gone"):
        dc.fastech_MoveStop(Broken())
