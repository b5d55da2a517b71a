"""Programs whose CALLFUNC nodes drive devices through the real DeviceCaller:
TCP peers, a Modbus robot controller, the simulated motor board and a
coffee machine on the simulated BlueZ.  Results travel back to the order
display, the one place a program can show them."""

import itertools
import threading

import conductor_kit as kit
from engine_kit import INPUT, VAR, callfunc, param, read, ret
from net_peers import wait_until
from Qor.const.delonghiPacket import DelonghiPacket as P
from Qor.const.programVarType import ProgramVarType as VT
from Qor.const.sysFuncKeyword import SysFuncKeyword as K
from Qor.const.sysFuncName import SysFuncName as F

_addresses = itertools.count(1)


def tcp_var(name, peer):
    return kit.link_var(VT.TYPE_TCP_IP, name, VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=peer.port)


def show(tray, var_name):
    """Sends the value of an integer variable to the display."""
    return callfunc(F.ORDER_UI_SENDDATA, [param(K.SOCKET_LINK, "display"),
                                          param(K.TRAY_ID, tray), param(K.ORDER_ID, var_name, VAR)])


def test_grippers_robot_and_display(play, tcp_peer, robot):
    gripper, display = tcp_peer(), tcp_peer()
    link = param(K.SOCKET_LINK, "gripper")
    fr = [param(K.ROBOT_COMM, "robot")] + [param(k, v, INPUT) for k, v in (
        (K.CMD_MEMORY_ADDRESS, 10), (K.COMMAND, 7), (K.FEEDBACK_MEMORY_ADDRESS, 20),
        (K.START_FEEDBACK, 100), (K.FIN_FEEDBACK, 0))]
    prog = [
        callfunc(F.JODELL_GRIPPER_INIT, [link]),
        callfunc(F.DH_GRIPPER_RELEASE, [link]),
        callfunc(F.SEND_FR_MODBUS_CMD, fr),
        callfunc(F.ORDER_UI_SENDDATA, [param(K.SOCKET_LINK, "display"), param(K.TRAY_ID, "A3"),
                                       param(K.ORDER_ID, 127, INPUT)]),
    ]
    variables = [tcp_var("gripper", gripper), tcp_var("display", display),
                 kit.link_var(VT.TYPE_MODBUS_TCP, "robot", VAR_IP_ADDR="127.0.0.1",
                              VAR_IP_PORT=robot.port)]
    assert play(prog, variables) == []
    assert wait_until(lambda: gripper.data == bytes.fromhex("090603E80001C932" "0106010303E87888"))
    assert robot.writes == [(10, [7]), (10, [0])]
    assert wait_until(lambda: display.data == b"$A3127%")


def test_motor_board(play, tcp_peer):
    from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as motion
    sim = motion.sim
    sim.reset()
    sim.board(3).inputs = 0b100  # origin sensor on
    display = tcp_peer()
    axis = param(K.STEPPER_LINK, "axis")
    prog = [
        callfunc(F.FASTECH_SERVO_ON, [axis]),
        callfunc(F.FASTECH_MOVE_VELOCITY, [axis, param(K.VELOCITY, 5000, INPUT),
                                           param(K.DIRECTION, 1, INPUT)]),
        callfunc(F.FASTECH_MOVE_STOP, [axis]),
        callfunc(F.FASTECH_GET_SIGNAL, [axis, param(K.SIGNAL_INDEX, 3, INPUT)], [ret("sig")]),
        show("S", "sig"),
        callfunc(F.FASTECH_MOVE_ORG, [axis]),
        callfunc(F.FASTECH_SERVO_OFF, [axis]),
    ]
    variables = [kit.link_var(VT.TYPE_FASTECH_MOTOR, "axis", VAR_IP_ADDR="192.0.2.10",
                              VAR_BOARD_ID="3", VAR_BOARD_TYPE="MOTION2"),
                 tcp_var("display", display), kit.value_var("sig", 0)]
    try:
        assert play(prog, variables) == []
        assert wait_until(lambda: display.data == b"$S1%")
        moves = [args for name, args in sim.calls if name == "FAS_MoveVelocity"]
        assert moves == [(3, 5000, 1)]  # board, velocity, direction
        assert "FAS_MoveOriginSingleAxis" in [name for name, _ in sim.calls]
    finally:
        sim.reset()


def test_coffee_machine(play, tcp_peer, bluez):
    n = next(_addresses)
    machine = bluez.device(f"C0:FF:EE:12:{n // 256:02X}:{n % 256:02X}")
    machine.reply(bytes.fromhex(P.REQ_BREW_ESPRESSO), bytes.fromhex(P.RESPONSE_BREW_CMD))
    machine.reply(bytes.fromhex(P.REQ_DELONGHI_STATE), bytes.fromhex(P.STATUS_BREWING))
    display = tcp_peer()
    device = param(K.DEVICE, "machine")

    def woken():
        # the program goes on once the machine has the wake-up packet
        if machine.wait(lambda d: d.writes, 20.0):
            display.send(b"go")

    threading.Thread(target=woken, daemon=True).start()
    prog = [
        callfunc(F.WAKE_UP_DELONGHI, [device]),
        # the link sends one pending packet per pass: a later one would replace it
        read(VT.TYPE_TCP_IP, "go", "display"),
        callfunc(F.BREW_DELONGHI_ESPRESSO, [device]),
        callfunc(F.GET_DELONGHI_STATE_CODE, [device], [ret("code")]),
        show("C", "code"),
    ]
    variables = [kit.link_var(VT.TYPE_BLE, "machine", VAR_BLE_MAC_ADDR=machine.address,
                              VAR_BLE_SERVICE_UUID=machine.service,
                              VAR_BLE_CHARACTERISTIC_UUID=machine.characteristic,
                              VAR_BLE_DESCRIPTOR_UUID="unused"),
                 tcp_var("display", display), kit.value_var("code", -1),
                 kit.value_var("go", "")]
    from Qor.const.delonghiState import DelonghiState
    assert play(prog, variables, timeout=30) == []
    assert wait_until(lambda: display.data == f"$C{DelonghiState.BREWING}%".encode())
    sent = [value for value, _ in machine.writes]
    assert sent[:3] == [bytes.fromhex(p) for p in (P.REQ_WAKE_UP, P.REQ_BREW_ESPRESSO,
                                                    P.REQ_DELONGHI_STATE)]
