"""The catalogue of system functions, the object's fields and the exact
argument checks of every operation."""

import pytest

from Qor.const.programVarType import ProgramVarType as T
from Qor.const.sysFuncKeyword import SysFuncKeyword as K
from Qor.const.sysFuncName import SysFuncName as F
from Qor.manager.deviceCaller import DeviceCaller

S = (K.SOCKET_LINK, T.TYPE_TCP_IP)
L = (K.DEVICE, T.TYPE_BLE)
M = (K.STEPPER_LINK, T.TYPE_FASTECH_MOTOR)
CATALOGUE = [
    (F.FR_CONNECT, [(K.ADDRESS, T.TYPE_STR)], []),
    (F.FR_STOP_MOTION, [], []),
    (F.FR_READ, [], [(K.DATA, T.TYPE_FLOAT_ARRAY)]),
    (F.SEND_FR_MODBUS_CMD, [(K.ROBOT_COMM, T.TYPE_MODBUS_TCP), (K.CMD_MEMORY_ADDRESS, T.TYPE_INT),
                            (K.COMMAND, T.TYPE_INT), (K.FEEDBACK_MEMORY_ADDRESS, T.TYPE_INT),
                            (K.START_FEEDBACK, T.TYPE_INT), (K.FIN_FEEDBACK, T.TYPE_INT)], []),
    (F.RUN_KELT_COMM, [(K.ADDRESS, T.TYPE_STR), (K.PORT, T.TYPE_INT)], []),
    (F.GET_KELT_COLLISION, [], [(K.COLLISION, T.TYPE_INT)]),
    (F.DH_GRIPPER_INIT, [S], []),
    (F.DH_GRIPPER_HOLD, [S], []),
    (F.DH_GRIPPER_RELEASE, [S], []),
    (F.JODELL_GRIPPER_INIT, [S], []),
    (F.JODELL_GRIPPER_HOLD, [S], []),
    (F.JODELL_GRIPPER_RELEASE, [S], []),
    (F.BREW_DELONGHI_ESPRESSO, [L], []),
    (F.BREW_DELONGHI_AMERICANO, [L], []),
    (F.WAKE_UP_DELONGHI, [L], []),
    (F.GET_DELONGHI_STATE_CODE, [L], [(K.STATE_CODE, T.TYPE_INT)]),
    (F.IS_DELONGHI_IDLE, [L], [(K.RESULT, T.TYPE_BOOL)]),
    (F.RUN_OXA_COMM, [(K.STORE_ID, T.TYPE_INT), (K.PRINTER_ID, T.TYPE_INT)], []),
    (F.GET_OXA_ORDER, [], [(K.ORDER_ID, T.TYPE_INT), (K.ORDER_NUM, T.TYPE_INT),
                           (K.ORDER_MENU_LIST, T.TYPE_INT_ARRAY)]),
    (F.SET_OXA_ORDER_DONE, [(K.ORDER_ID, T.TYPE_INT)], []),
    (F.SEND_PRINT_DATA, [(K.ORDER_ID, T.TYPE_INT), (K.ORDER_MENU, T.TYPE_INT)], []),
    (F.SEND_PRINT_START, [(K.ORDER_ID, T.TYPE_INT)], []),
    (F.GET_PRINT_STATE, [], [(K.PRINTER_STATE, T.TYPE_STR)]),
    (F.ORDER_UI_SENDDATA, [S, (K.TRAY_ID, T.TYPE_STR), (K.ORDER_ID, T.TYPE_INT)], []),
    (F.FASTECH_SERVO_ON, [M], []),
    (F.FASTECH_SERVO_OFF, [M], []),
    (F.FASTECH_MOVE_VELOCITY, [M, (K.VELOCITY, T.TYPE_INT), (K.DIRECTION, T.TYPE_INT)], []),
    (F.FASTECH_MOVE_STOP, [M], []),
    (F.FASTECH_MOVE_ORG, [M], []),
    (F.FASTECH_GET_SIGNAL, [M, (K.SIGNAL_INDEX, T.TYPE_INT)], [(K.STATE_CODE, T.TYPE_INT)]),
]


def as_json(name, params, results):
    def side(items):
        return [{"name": n, "type": t} for n, t in items]
    return {"funcName": name, "paramList": side(params), "returnList": side(results)}


def test_catalogue_holds_the_thirty_functions_in_order(dc):
    assert [e.toJson() for e in dc.getSysFuncList()] == [as_json(*row) for row in CATALOGUE]


def test_catalogue_is_one_list_per_object_with_nothing_shared(dc):
    first = dc.getSysFuncList()
    assert dc.getSysFuncList() is first
    first.append("extra")
    assert dc.getSysFuncList()[-1] == "extra"
    other = DeviceCaller()
    assert len(other.getSysFuncList()) == 30
    a, b = first[6], first[7]  # two gripper entries with the same parameter
    assert a.toJson()["paramList"] == b.toJson()["paramList"]
    assert other.getSysFuncList()[6] is not a


def test_fields_after_construction(dc):
    assert dc.abort_flag is False
    for member in ("_DeviceCaller__tillRelay", "Collision", "read_th_exit", "FR", "FR_Read",
                   "gripper_status"):
        assert not hasattr(dc, member)


@pytest.mark.parametrize("cls, member, argument", [
    (F, "GET_OXA_ORDER", "funcName"),
    (K, "DEVICE", "paramName"),
    (T, "TYPE_INT_ARRAY", "paramType"),
])
@pytest.mark.parametrize("value", [5, "missing"])
def test_bad_host_constant_fails_the_constructor(monkeypatch, cls, member, argument, value):
    if value == "missing":
        monkeypatch.delattr(cls, member)
    else:
        monkeypatch.setattr(cls, member, value)
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        DeviceCaller()


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        DeviceCaller(1)


# (operation, arguments, name of the refused argument)
BAD_ARGUMENTS = [
    ("connectToFR", (None,), "addr"),
    ("runKELTCommunicator", (b"h", 1), "host"),
    ("runKELTCommunicator", ("h", True), "port"),
    ("setOXAOrderMakeDone", (None,), "orderId"),
    ("setOXAOrderMakeDone", (False,), "orderId"),
    ("runOXACommunication", ("1", 2), "storeId"),
    ("runOXACommunication", (1, 2.0), "printerId"),
    ("sendPrintData", (1.0, 2), "orderId"),
    ("sendPrintData", (1, None), "orderMenuId"),
    ("sendPrintStart", ("7",), "orderId"),
    ("sendFRModbusCmd", (None, 1, "2", 3, 4, 5), "cmdValue"),
    ("sendFRModbusCmd", (None, 1, 2, 3, 4, None), "finFeedback"),
    ("sendOnlyFRModbusCmd", (None, True, 2, 3, 4), "cmdMemoryAddr"),
    ("sendIndyModbusCmd", (None, 0, 1, 1, 100.0, 0), "startFeedback"),
    ("sendURCmd", (None, None), "cmd"),
    ("order_UI_SendData", (None, 3, 1), "slot"),
    ("order_UI_SendData", (None, "A", True), "ordernum"),
    ("fastech_MoveVelocity", (None, 1.0, 5), "dir"),
    ("fastech_MoveVelocity", (None, 1, None), "velocity"),
    ("fastech_MovePulse", (None, "1", 5), "pulse"),
    ("fastech_GetIOInput", (None, False), "Index"),
    ("_DeviceCaller__generateDelonghiStateCode", (b"\x01",), "statusData"),
]


@pytest.mark.parametrize("op, args, name", BAD_ARGUMENTS)
def test_argument_kinds_are_exact(dc, op, args, name):
    dc.abort_flag = "kept"
    with pytest.raises(TypeError) as e:
        getattr(dc, op)(*args)
    assert str(e.value).startswith(f"Argument '{name}' has incorrect type (expected ")
    assert dc.abort_flag == "kept"
    assert not hasattr(dc, "_DeviceCaller__tillRelay")


@pytest.mark.parametrize("op, args", [("stopFRMotion", (1,)), ("getOXAOrder", (1,)),
                                      ("sendURCmd", (None,)), ("abort", (None,))])
def test_argument_count_is_exact(dc, op, args):
    with pytest.raises(TypeError):
        getattr(dc, op)(*args)
