import pytest

from engine_kit import INPUT, VAR, callfunc, param, ret
from recording_caller import RecordingDeviceCaller
from Qor.const.sysFuncName import SysFuncName as F
from Qor.const.sysFuncKeyword import SysFuncKeyword as K

ALL = [getattr(F, n) for n in dir(F) if not n.startswith("_")]
VARIABLES = {"m": 4, "oid": 7, "sock": "socket", "s": None, "t": None, "a": 0, "b": 0,
             "num": 0, "menu": [9, 9, 9, 9], "hit": None}


def call(play, node, results=None, variables=VARIABLES):
    dc = RecordingDeviceCaller(catalogue=ALL, results=results)
    return play([node], variables, dc=dc)


@pytest.mark.parametrize("node, expected", [
    (callfunc(F.DH_GRIPPER_INIT), ("initDHGripperVar", (None,))),
    (callfunc(F.SEND_FR_MODBUS_CMD), ("sendFRModbusCmd", (None, -1, -1, -1, -1, -1))),
    (callfunc(F.RUN_KELT_COMM), ("runKELTCommunicator", ("", -1))),
    (callfunc(F.RUN_KELT_COMM, [param(K.ADDRESS, "h"), param(K.PORT, 5), param("X", 1),
                                param(K.PORT, 6)]), ("runKELTCommunicator", ("h", 6))),
    (callfunc(F.SEND_PRINT_DATA, [param(K.ORDER_MENU, "m", VAR), param(K.ORDER_ID, 9, INPUT)]),
     ("sendPrintData", (9, 4))),
    (callfunc(F.SEND_PRINT_START, [param(K.ORDER_ID, 3, INPUT), param(K.ORDER_ID, 8, "other")]),
     ("sendPrintStart", (3,))),
    (callfunc(F.SET_OXA_ORDER_DONE, [param(K.ORDER_ID, 12)]), ("setOXAOrderMakeDone", (12,))),
    (callfunc(F.SET_OXA_ORDER_DONE, [param(K.ORDER_ID, "oid")]), ("setOXAOrderMakeDone", (7,))),
    (callfunc(F.RUN_OXA_COMM, [{K.STORE_ID: 1}, param(K.PRINTER_ID, 2), {"paramName": K.STORE_ID},
                               param(K.STORE_ID, 3)]), ("runOXACommunication", (3, 2))),
    (callfunc(F.FASTECH_MOVE_VELOCITY, [param(K.DIRECTION, 5.0, INPUT),
                                        param(K.VELOCITY, True, INPUT)]),
     ("fastech_MoveVelocity", (None, 5.0, True))),
    (callfunc(F.ORDER_UI_SENDDATA, [param(K.TRAY_ID, 2.5), param(K.ORDER_ID, "oid", VAR)]),
     ("order_UI_SendData", (None, 2.5, 7))),
    (callfunc(F.ORDER_UI_SENDDATA, [], None), ("order_UI_SendData", (None, None, None))),
])
def test_arguments(play, node, expected):
    run = call(play, node)
    assert run.errors == []
    assert run.dc.calls == [expected]


def test_link_argument_is_the_table_entry(play):
    run = call(play, callfunc(F.JODELL_GRIPPER_HOLD, [param(K.SOCKET_LINK, "sock")]))
    (name, (link,)), = run.dc.calls
    assert name == "holdJodellGripper" and link.getValue() == "socket"


@pytest.mark.parametrize("node, error, text", [
    (callfunc(F.SEND_PRINT_START, [param(K.ORDER_ID, 5.0, INPUT)]), TypeError,
     "Expected int, got float"),
    (callfunc(F.SEND_PRINT_START, [param(K.ORDER_ID, True, INPUT)]), TypeError,
     "Expected int, got bool"),
    (callfunc(F.SET_OXA_ORDER_DONE, [param(K.ORDER_ID, "123")]), KeyError, "123"),
    (callfunc(F.RUN_KELT_COMM, [param(K.ADDRESS, 5)]), TypeError, "Expected unicode, got int"),
    (callfunc(F.FR_STOP_MOTION, "x"), TypeError, "Expected list, got str"),
    (callfunc(F.FR_STOP_MOTION, None, 5), TypeError, "Expected list, got int"),
    (callfunc(F.SEND_FR_MODBUS_CMD, [{"paramName": K.COMMAND}]), KeyError, "paramValue"),
    (callfunc(F.SEND_PRINT_START, [param(K.ORDER_ID, 1)]), KeyError, "assignType"),
    (callfunc(F.GET_DELONGHI_STATE_CODE, [], []), IndexError, ""),
    (callfunc(F.GET_PRINT_STATE, [], [ret("missing")]), KeyError, "missing"),
    (callfunc(F.GET_PRINT_STATE, [], None), TypeError, ""),
    (callfunc(F.ORDER_UI_SENDDATA, None), TypeError, "not iterable"),
])
def test_bad_entries_fail_before_the_device_is_driven(play, node, error, text):
    run = call(play, node)
    assert [type(e) for e in run.errors] == [error]
    assert text in str(run.errors[0])
    assert run.dc.calls == []


def test_one_result_goes_to_the_first_return_entry(play):
    run = call(play, callfunc(F.GET_DELONGHI_STATE_CODE, [], [ret("s"), ret("t")]),
               results={"getDelonghiStateCode": 3})
    assert (run.value("s"), run.value("t")) == (3, None)


def test_printed_results(play, capsys):
    run = call(play, callfunc(F.GET_KELT_COLLISION, [], [ret("hit")]),
               results={"getKELTCollsion": True})
    assert run.value("hit") is True
    run = call(play, callfunc(F.FR_READ, [], [ret("x"), {}, {}]), results={"readFRData": 7})
    assert run.dc.names() == ["readFRData"] * 3
    out = capsys.readouterr().out.splitlines()
    assert "get collision : True" in out
    assert out.count("self.__deviceCaller.readFRData() : 7") == 3


def test_order_results(play):
    returns = [ret("a", K.ORDER_ID), ret("b", K.ORDER_ID), {"returnName": K.ORDER_NUM},
               ret("menu", K.ORDER_MENU_LIST), ret("num", K.ORDER_NUM), ret("s", "OTHER")]
    run = call(play, callfunc(F.GET_OXA_ORDER, [], returns),
               results={"getOXAOrder": (5, 77, [1, 2])})
    assert run.errors == []
    assert [run.value(n) for n in ("a", "b", "num", "menu", "s")] == [5, 5, 77, [1, 2, 9, 9], None]


def test_bad_order_return_entry_keeps_the_order(play):
    run = call(play, callfunc(F.GET_OXA_ORDER, [], [ret("a", K.ORDER_ID), ret("gone", K.ORDER_NUM)]))
    assert [type(e) for e in run.errors] == [KeyError]
    assert run.dc.calls == []
    assert run.value("a") == 0


def test_unknown_system_name_in_catalogue_does_nothing(play):
    dc = RecordingDeviceCaller(catalogue=["CUSTOM"])
    run = play([callfunc("CUSTOM", [{"bad": 1}])], dc=dc)
    assert run.errors == [] and dc.calls == []
