"""Creation of the variable table: value cells and links of every kind, the
connection wait, kind errors; real links against local peers."""

import gc
import socket
import weakref

import pytest

import conductor_kit as kit
from conductor_kit import END_LINE, Z, link_var, program, value_var
from Qor.const.event import Event
from Qor.const.programVarType import ProgramVarType as VT
from Qor.data.mainData import MainData


def create(fc, nodes):
    fc._FlowConductor__createUserVars(nodes)


BLE = dict(VAR_BLE_MAC_ADDR="m", VAR_BLE_SERVICE_UUID="s", VAR_BLE_CHARACTERISTIC_UUID="c",
           VAR_BLE_DESCRIPTOR_UUID="d")
MQTT = dict(VAR_IP_ADDR="h", VAR_IP_PORT=8883, VAR_MQTT_USER_NAME="u", VAR_MQTT_USER_PW="p",
            VAR_MQTT_SUBSCRIBE_TOPIC="[a,b]")
NET = dict(VAR_IP_ADDR="h", VAR_IP_PORT=1)


@pytest.mark.parametrize("var_type,fields,module,args,waits", [
    (VT.TYPE_TCP_IP, NET, "socketLink", ("h", 1), False),
    (VT.TYPE_MODBUS_TCP, NET, "registerLink", ("h", 1), False),
    (VT.TYPE_MELSEC_PLC, NET, "ladderLink", ("h", 1), True),
    (VT.TYPE_FASTECH_MOTOR, dict(VAR_IP_ADDR="h", VAR_BOARD_ID="3", VAR_BOARD_TYPE="MOTION2"),
     "stepperLink", ("h", 3, "MOTION2"), False),
    (VT.TYPE_BLE, BLE, "radioLink", ("m", "s", "c", "d"), True),
    (VT.TYPE_MQTT, MQTT, "brokerLink", ("h", 8883, "u", "p", ["a", "b"]), True),
    ("dhgripper", NET, "socketLink", ("h", 1), False),
    ("fr", dict(VAR_IP_ADDR="ignored", VAR_IP_PORT=7), "socketLink", ("robot", 7), False),
])
def test_link_rows(fc, fakes, running, var_type, fields, module, args, waits):
    fc.frRobotAddress = "robot"
    create(fc, [link_var(var_type, "v", **fields), value_var("after", 1)])
    (link,) = fakes[module].made
    assert link.eventCallback == fc.commVarEventCallback and link.ctor_args == ()
    assert link.connect_args == args
    assert link.polls == int(waits)
    assert sum(len(c.made) for c in fakes.values()) == 1
    assert fc.getMonitoringVarInfo() == [{"varName": "after", "value": 1}]


@pytest.mark.parametrize("topic,topics", [
    ("", [""]), ("a", ["a"]), ("[a, b]", ["a", " b"]), ("]]a,,b[", ["a", "", "b"]),
    ("x[y]z", ["x[y]z"]), (5, ["5"]), (1.5, ["1.5"]), (None, ["None"]),
])
def test_mqtt_topic_list(fc, fakes, running, topic, topics):
    create(fc, [link_var(VT.TYPE_MQTT, "q", **dict(MQTT, VAR_MQTT_SUBSCRIBE_TOPIC=topic))])
    assert fakes["brokerLink"].made[0].connect_args[4] == topics


@pytest.mark.parametrize("board_id,result", [
    (3, 3), (3.9, 3), ("3", 3), (" -3 ", -3), (True, 1),
    ("3.5", ValueError), (None, TypeError), ([3], TypeError), (b"3", TypeError),
])
def test_board_id(fc, fakes, board_id, result):
    node = link_var(VT.TYPE_FASTECH_MOTOR, "m", VAR_IP_ADDR="h", VAR_BOARD_ID=board_id,
                    VAR_BOARD_TYPE="MOTION2")
    if isinstance(result, int):
        create(fc, [node])
        assert fakes["stepperLink"].made[0].connect_args[1] == result
    else:
        with pytest.raises(result):
            create(fc, [node])
        assert fakes["stepperLink"].made == []


def test_skipped_and_created_nodes(fc, fakes):
    doc_list = [9]
    create(fc, [
        {Z.VAR_NAME: "no type", Z.DEFAULT_ENABLE: True},
        value_var("off", 1, enable=False),
        value_var("zero", 1, enable=0),
        value_var("none", 1, enable=None),
        value_var("text", 2, enable="no"),
        value_var("t none", 3, var_type=None),
        value_var("t empty", 4, var_type=""),
        value_var("same", 5, var_type="Something"),
        value_var("same", doc_list, var_type=VT.TYPE_INT_ARRAY),
    ])
    assert fc.getMonitoringVarInfo() == [
        {"varName": "none", "value": 1}, {"varName": "text", "value": 2},
        {"varName": "t none", "value": 3}, {"varName": "t empty", "value": 4},
        {"varName": "same", "value": [9]}, {"varName": "same", "value": [9]}]


def test_replaced_link_is_released(fc, fakes):
    create(fc, [link_var(VT.TYPE_TCP_IP, "x", **NET), link_var(VT.TYPE_TCP_IP, "x", **NET)])
    first, second = fakes["socketLink"].made
    ref = weakref.ref(first)
    fakes["socketLink"].made.clear()
    del first, second
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("node,error,match", [
    (link_var(VT.TYPE_TCP_IP, "t", VAR_IP_ADDR="h", VAR_IP_PORT="80"), TypeError,
     "Expected int, got str"),
    (link_var(VT.TYPE_TCP_IP, "t", VAR_IP_ADDR="h", VAR_IP_PORT=True), TypeError,
     "Expected int, got bool"),
    (link_var(VT.TYPE_TCP_IP, "t", VAR_IP_ADDR=5, VAR_IP_PORT=1), TypeError,
     "Expected str, got int"),
    (link_var(VT.TYPE_TCP_IP, "t", VAR_IP_PORT=1), KeyError, Z.VAR_IP_ADDR),
    (link_var(VT.TYPE_BLE, "b", **dict(BLE, VAR_BLE_SERVICE_UUID=1.0)), TypeError,
     "Expected str, got float"),
    (link_var(VT.TYPE_MQTT, "q", **dict(MQTT, VAR_MQTT_USER_PW=[])), TypeError,
     "Expected str, got list"),
    ({Z.VAR_TYPE: "Int", Z.VAR_NAME: "v", Z.VAR_VALUE: 1}, KeyError, Z.DEFAULT_ENABLE),
    ({Z.VAR_TYPE: "Int", Z.DEFAULT_ENABLE: True, Z.VAR_NAME: "v"}, KeyError, Z.VAR_VALUE),
])
def test_node_kind_errors_create_no_link(fc, fakes, node, error, match):
    with pytest.raises(error, match=match):
        create(fc, [node])
    assert all(c.made == [] for c in fakes.values())


def test_list_kind_checked(fc):
    with pytest.raises(TypeError, match="Argument 'variableNodeDataList' has incorrect type"):
        create(fc, (value_var("a", 1),))


def test_wait_holds_until_flag_clears_then_later_nodes_go_on(fc, fakes, settle, log, capfd):
    fakes["ladderLink"].connected = False
    fakes["radioLink"].connected = False
    fc.playProgram(program(variables=[
        link_var(VT.TYPE_MELSEC_PLC, "plc", **NET), value_var("a", 1),
        link_var(VT.TYPE_BLE, "ble", **BLE)]))
    kit.wait_until(lambda: fakes["ladderLink"].made and fakes["ladderLink"].made[0].polls > 50)
    assert fakes["radioLink"].made == [] and kit.running()
    settle(stop=True)
    # created without waiting once the flag fell
    assert fakes["radioLink"].made[0].polls == 0
    assert "ValueCell instance is deleted." in capfd.readouterr().out
    assert log[-1] == END_LINE


# ---------------------------------------------------------------- real links

@pytest.fixture
def listener():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(2)
    yield srv
    srv.close()


def test_socket_links_connect_to_peer(fc, play, listener, log):
    port = listener.getsockname()[1]
    fc.frRobotAddress = "127.0.0.1"
    play(program(variables=[
        link_var(VT.TYPE_TCP_IP, "tcp", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=port),
        link_var("fr", "robot", VAR_IP_ADDR="10.255.255.1", VAR_IP_PORT=port)]))
    for _ in range(2):
        listener.accept()[0].close()
    assert log.count("SocketLink instance is deleted.") == 2 and log[-1] == END_LINE


@pytest.mark.parametrize("var_type,cls", [(VT.TYPE_TCP_IP, "SocketLink"),
                                          (VT.TYPE_MODBUS_TCP, "RegisterLink")])
def test_failed_connection_reported_and_run_goes_on(fc, play, mq, free_port, log, var_type,
                                                    cls):
    play(program(variables=[link_var(var_type, "door", VAR_IP_ADDR="127.0.0.1",
                                     VAR_IP_PORT=free_port)]))
    slip = mq.get_nowait()
    assert slip.getId() == "ERR_COMM_VAR_CONNECTION"
    assert slip.getData() == {
        "eventId": Event.COMM_VAR_FAILED_TO_CONNECT,
        "msg": f"{cls} 타입 통신변수 'door'의 연결 작업에 실패했습니다.\n"
               "실행 중인 프로그램을 강제로 종료합니다."}
    assert f"{cls} 타입 통신변수 'door'의 연결이 실패했습니다.\n실행 중인 프로그램을 강제로 종료합니다." in log
    assert mq.empty() and log[-1] == END_LINE


def test_unanswered_plc_holds_creation_silently(fc, settle, mq, free_port, log):
    fc.playProgram(program(variables=[
        link_var(VT.TYPE_MELSEC_PLC, "plc", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=free_port)]))
    kit.wait_until(kit.running)
    kit.wait_until(lambda: any(isinstance(l, str) and l.startswith("[60%]") for l in log))
    assert "[80%] user vars create complete" not in log
    settle(stop=True)
    assert mq.empty() and log[-1] == END_LINE


def test_port_none_fails_in_connect(fc, play, thread_errors, log):
    play(program(variables=[link_var(VT.TYPE_TCP_IP, "t", VAR_IP_ADDR="h", VAR_IP_PORT=None)]))
    assert thread_errors.types() == [TypeError]
    assert "Argument 'port'" in str(thread_errors.errors[0])
    assert "SocketLink instance is deleted." in log and MainData.isRunningZANProgram is False
