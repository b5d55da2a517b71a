"""Robot register handshakes against a Modbus TCP robot controller."""

import pytest

from net_peers import wait_until
from Qor.data.mainData import MainData

FR_LINE = "sendFRModbusCmd // addr : 10, cmd : 7"


def test_fr_handshake_with_a_controller_that_answers(dc, robot, robot_link, log, in_thread):
    robot.tables = (4,)
    dc.abort_flag = True  # an abort made before the call has no effect on it
    assert in_thread(dc.sendFRModbusCmd, robot_link, 10, 7, 20, 100, 0).join() is None
    assert robot.writes == [(10, [7]), (10, [0])]
    assert robot.register(3, 10) == 0
    assert log == [FR_LINE] and dc.abort_flag is False


def test_fr_only_handshake_does_not_wait_for_the_finish(dc, robot, robot_link, log, in_thread):
    robot.fin = 55  # never awaited
    in_thread(dc.sendOnlyFRModbusCmd, robot_link, 10, 7, 20, 100).join()
    assert robot.writes == [(10, [7]), (10, [0])]
    assert log == [FR_LINE]


def test_start_feedback_already_present(dc, robot, robot_link, in_thread):
    robot.silent = True
    robot.feedback(100)
    call = in_thread(dc.sendFRModbusCmd, robot_link, 10, 7, 20, 100, 0)
    assert wait_until(lambda: len(robot.writes) == 2)  # phase 2 ended at its first read
    assert call.thread.is_alive()
    robot.feedback(0)
    call.join()


@pytest.mark.parametrize("op, args", [
    ("sendFRModbusCmd", (10, 7, 20, 100, 0)),
    ("sendOnlyFRModbusCmd", (10, 7, 20, 100)),
    ("sendIndyModbusCmd", (10, 7, 20, 100, 0)),
    ("initIndyModbusCmd", ()),
])
def test_abort_ends_a_handshake_the_controller_never_answers(dc, robot, robot_link, in_thread,
                                                             log, op, args):
    robot.silent = True
    if op == "initIndyModbusCmd":  # a write the controller refuses: a link without server
        robot.peer.stop()
    call = in_thread(getattr(dc, op), robot_link, *args)
    if op != "initIndyModbusCmd":
        assert wait_until(lambda: robot.writes)
    assert call.thread.is_alive()
    dc.abort()
    assert call.join() is None
    assert log[-1] == "외부에서 중단 요청, 작업 강제 종료 abort_flag"
    if op != "initIndyModbusCmd":
        assert robot.writes == [(10, [7])]  # no clear: the command stays
        assert robot.register(3, 10) == 7


def test_running_flag_does_not_end_the_fr_handshake(dc, robot, robot_link, in_thread, running):
    robot.silent = True
    call = in_thread(dc.sendFRModbusCmd, robot_link, 10, 7, 20, 100, 0)
    assert wait_until(lambda: robot.writes)
    MainData.isRunningZANProgram = False
    robot.feedback(100)
    assert wait_until(lambda: len(robot.writes) == 2)
    robot.feedback(0)
    call.join()


def test_indy_handshake_reads_holding_registers(dc, robot, robot_link, log, in_thread):
    robot.tables = (3,)
    in_thread(dc.sendIndyModbusCmd, robot_link, 10, 7, 20, 100, 0).join()
    assert robot.writes == [(10, [7]), (10, [0])]
    assert log == ["sendIndyModbusCmd // addr : 10, cmd : 7"]


def test_indy_init_writes_zero_to_register_zero(dc, robot, robot_link, log, in_thread):
    robot.peer.set(3, 0, [9])
    in_thread(dc.initIndyModbusCmd, robot_link).join()
    assert robot.writes == [(0, [0])] and robot.register(3, 0) == 0 and log == []


def test_ur_command_waits_for_the_controller_to_clear_it(dc, robot, robot_link, running, log,
                                                         in_thread):
    call = in_thread(dc.sendURCmd, robot_link, 5)
    assert wait_until(lambda: robot.writes == [(128, [5])])
    assert call.thread.is_alive()
    robot.peer.set(3, 128, [0])
    call.join()
    assert log == ["sendURModbusCmd //  cmd : 5"]


def test_ur_command_zero_and_without_program(dc, robot, robot_link, running, log):
    dc.sendURCmd(robot_link, 0)
    assert robot.writes == [(128, [0])]
    MainData.isRunningZANProgram = False
    dc.sendURCmd(robot_link, 3)
    assert robot.writes == [(128, [0])]
    assert log == ["sendURModbusCmd //  cmd : 0", "sendURModbusCmd //  cmd : 3"]


def test_ur_command_logs_failed_requests(dc, robot, robot_link, running, log, in_thread):
    robot.peer.stop()
    call = in_thread(dc.sendURCmd, robot_link, 5)
    assert wait_until(lambda: "UR modbus 변수 write 실패" in log)
    MainData.isRunningZANProgram = False
    call.join()


def test_link_without_client_raises(dc):
    from Qor.variable.registerLink import RegisterLink
    with pytest.raises(AttributeError):
        dc.sendFRModbusCmd(RegisterLink(None), 1, 2, 3, 4, 5)
