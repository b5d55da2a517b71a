import json
import pathlib
import sys

import pytest

import conductor_kit as kit
from echo_peer import EchoPeer
from engine_kit import read, write
from Qor.const.modbusFuncCode import ModbusFuncCode as MB
from Qor.const.programVarType import ProgramVarType as VT
from Qor.data.mainData import MainData

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "links"))
from mc_peer import McPeer  # noqa: E402

MQTT_VAR = kit.link_var(VT.TYPE_MQTT, "mq", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=1,
                        VAR_MQTT_USER_NAME="u", VAR_MQTT_USER_PW="p",
                        VAR_MQTT_SUBSCRIBE_TOPIC="t")
BLE_VAR = kit.link_var(VT.TYPE_BLE, "ble", VAR_BLE_MAC_ADDR="m", VAR_BLE_SERVICE_UUID="s",
                       VAR_BLE_CHARACTERISTIC_UUID="c", VAR_BLE_DESCRIPTOR_UUID="d")
PLC_VAR = kit.link_var(VT.TYPE_MELSEC_PLC, "plc", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=1)


def values(**named):
    return [kit.value_var(name, value) for name, value in named.items()]


def test_tcp_write_then_read_an_echo_device(play):
    peer = EchoPeer()
    try:
        tcp = kit.link_var(VT.TYPE_TCP_IP, "dev", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=peer.port)
        run = play([write(VT.TYPE_TCP_IP, "dev", WRITE_VAR_VALUE="hello"),
                    read(VT.TYPE_TCP_IP, "got", "dev")], [tcp] + values(got=None))
    finally:
        peer.stop()
    assert run.errors == []
    assert run.value("got") == "hello\n"
    assert b"".join(peer.received) == b"hello\n"


@pytest.mark.parametrize("initial, stored", [([0], [1, 2, 3]), (0, 1), (None, 1)])
def test_modbus_write_then_read_registers(play, modbus_port, initial, stored):
    link = kit.link_var(VT.TYPE_MODBUS_TCP, "mb", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=modbus_port)
    prog = [write(VT.TYPE_MODBUS_TCP, "mb", WRITE_MODBUS_FUNC_CODE=MB.WRITE_MULTI_REGISTERS,
                  WRITE_MODBUS_ADDR=5, WRITE_MODBUS_VALUE_LIST=[1, 2, 3]),
            read(VT.TYPE_MODBUS_TCP, "regs", "mb", READ_VAR_MODBUS_FUNC_CODE=MB.READ_HOLDING_REGISTERS,
                 READ_VAR_MODBUS_ADDR=5, READ_VAR_MODBUS_DATA_NUM=3)]
    run = play(prog, [link] + values(regs=initial))
    assert run.errors == []
    assert run.value("regs") == stored


def test_plc_write_then_read_bits(play):
    peer = McPeer()
    try:
        plc = kit.link_var(VT.TYPE_MELSEC_PLC, "plc", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=peer.port)
        prog = [write(VT.TYPE_MELSEC_PLC, "plc", WRITE_PLC_ADDR="M100", WRITE_PLC_VALUE_LIST=[1, 0, 1]),
                read(VT.TYPE_MELSEC_PLC, "bits", "plc", READ_VAR_PLC_ADDR="M101",
                     READ_VAR_PLC_DATA_NUM=2)]
        run = play(prog, [plc] + values(bits=None))
        assert peer.bits(0x90, 100, 3) == [1, 0, 1]
    finally:
        peer.stop()
    assert run.errors == []
    assert run.value("bits") == [0, 1]


@pytest.mark.parametrize("node, answers, calls, lines", [
    (read(VT.TYPE_MELSEC_PLC, "v", "plc", READ_VAR_PLC_ADDR="M0", READ_VAR_PLC_DATA_NUM=3),
     [None, None, [1, 0, 1]], [("read", ("M0", 3))] * 3, ["PLC 변수 read 실패"] * 2),
    (write(VT.TYPE_MELSEC_PLC, "plc", WRITE_PLC_ADDR="M0", WRITE_PLC_VALUE_LIST=[1]),
     [False, 0, None], [("write", ("M0", [1]))] * 3, ["Melsec PLC 변수 write 실패"] * 2),
])
def test_failed_tries_are_retried_with_a_line(play, links, log, node, answers, calls, lines):
    cls = links["ladderLink"]
    cls.reads = cls.writes = answers
    run = play([node], [PLC_VAR] + values(v=None))
    assert run.errors == []
    assert cls.made[0].calls[1:] == calls
    assert [line for line in log if "실패" in line] == lines


def test_mqtt_write_retries_until_published(play, links, log):
    links["brokerLink"].writes = [False, True]
    run = play([write(VT.TYPE_MQTT, "mq", WRITE_MQTT_PUBLISH_TOPIC="a/b", WRITE_VAR_VALUE="{}")],
               [MQTT_VAR])
    assert run.errors == []
    assert links["brokerLink"].made[0].calls[1:] == [("write", ("a/b", "{}"))] * 2
    assert log.count("MQTT 변수 write 실패") == 1


def test_ble_read_rewrites_after_five_empty_reads(play, links, log):
    links["radioLink"].reads = [None] * 11 + [bytearray(b"\x01\x02")]
    run = play([read(VT.TYPE_BLE, "v", "ble")], [BLE_VAR] + values(v=None))
    assert run.errors == []
    assert run.value("v") == bytearray(b"\x01\x02")
    names = [c[0] for c in links["radioLink"].made[0].calls]
    assert names[:2] == ["connect", "clearReadPacket"]
    assert names.count("reWrite") == 2 and names.count("read") == 12
    assert not [line for line in log if "실패" in line]


def test_ble_write_retries_without_a_line(play, links, log):
    links["radioLink"].writes = [False, True]
    run = play([write(VT.TYPE_BLE, "ble", WRITE_VAR_VALUE="0d07")], [BLE_VAR])
    assert run.errors == []
    assert links["radioLink"].made[0].calls[1:] == [("write", ("0d07",))] * 2
    assert not [line for line in log if "실패" in line]


@pytest.mark.parametrize("prog, error", [
    ([read(VT.TYPE_FASTECH_MOTOR, "v", "ble"), write(VT.TYPE_FASTECH_MOTOR, "ble")], None),
    ([read(VT.TYPE_FASTECH_MOTOR, "nothing", "ble")], KeyError),
    ([read(VT.TYPE_BLE, "ble", "ble")], AttributeError),
    ([read(5, "v", "ble")], TypeError),
])
def test_read_kinds_and_receivers(play, links, prog, error):
    links["radioLink"].reads = [b"x"]
    run = play(prog, [BLE_VAR] + values(v=None))
    assert [type(e) for e in run.errors] == ([error] if error else [])


def test_link_result_of_another_kind_is_a_type_error(play, links):
    links["radioLink"].reads = ["text"]
    run = play([read(VT.TYPE_BLE, "v", "ble")], [BLE_VAR] + values(v=None))
    assert "Expected bytes, got str" in str(run.errors[0])


def mqtt(path, vtype, *messages, initial=None):
    return dict(path=path, vtype=vtype, messages=list(messages), initial=initial)


MSG = {"data": {"temp": 21.5}, "items": ["a", "b"], "topic": "t"}
NOT_STORED = "not stored"


@pytest.mark.parametrize("case, stored, lines", [
    (mqtt(["data", "temp"], "float", MSG), 21.5, []),
    (mqtt(["data", "temp"], "int", MSG, {"data": {"temp": 3}}), 3, ["MQTT Int 타입 오류: 21.5"]),
    (mqtt(["v"], " F_loat ", {"v": 21}), 21.0, []),
    (mqtt(["v"], "bool", {"v": 1}, {"v": True}), True, ["MQTT Boolean 타입 오류: 1"]),
    (mqtt(["v"], "int", {"v": True}, {"v": 2}), 2, ["MQTT Int 타입 오류: true"]),
    (mqtt(["v"], "string", {"v": "  "}, {"v": "x"}), "x", ['MQTT String 타입 오류: "  "']),
    (mqtt(["v"], "String Array", {"v": ["a", " "]}, initial=[0, 0]), ["a", " "], []),
    (mqtt(["items", "1"], "string", MSG), "b", []),
    (mqtt(["items", 2], "string", MSG), NOT_STORED,
     ['MQTT 리스트 인덱스 범위 오류: 2 / len=2 / cur=["a", "b"]']),
    (mqtt(["items", "-1"], "string", MSG), NOT_STORED,
     ['MQTT 경로 타입 오류 (list인데 인덱스가 아님): -1 / cur=["a", "b"]']),
    (mqtt(["data", "temp", "unit"], "string", MSG), NOT_STORED,
     ["MQTT 경로 중간 노드가 dict/list 아님: float / cur=21.5"]),
    (mqtt(["nokey"], "string", {"a": 1}), NOT_STORED,
     ['MQTT 경로 키 없음: nokey / cur={"a": 1}']),
    (mqtt([], "int", {"a": 1}), NOT_STORED, ['MQTT Int 타입 오류: {"a": 1}']),
    (mqtt(["v"], "intarray", {"v": [1, 2, 3]}, {"v": [4, 5]}, initial=[0, 0]), [4, 5],
     ["MQTT Int Array 길이 오류: [1, 2, 3]"]),
    (mqtt(["v"], "floatarray", {"v": [1, 2.5]}, initial=[0, 0]), [1.0, 2.5], []),
    (mqtt(["v"], "double", {"v": 1}), NOT_STORED,
     ["MQTT 정의되지 않은 readMQTTDataType: double"]),
    (mqtt(["v"], None, {"v": 1}), NOT_STORED,
     ["MQTT 정의되지 않은 readMQTTDataType: None"]),
    (mqtt(["v"], "float", {"v": 10 ** 400}, {"v": 2}), 2.0, [f"MQTT Float 타입 오류: {10 ** 400}"]),
], ids=lambda v: json.dumps(v, ensure_ascii=False, default=str)[:60])
def test_mqtt_read(play, links, log, case, stored, lines):
    cls = links["brokerLink"]
    cls.reads = case["messages"]
    node = read(VT.TYPE_MQTT, "v", "mq", READ_VAR_MQTT_KEY_LIST=case["path"],
                READ_VAR_MQTT_VALUE_TYPE=case["vtype"])

    def stop_when_every_message_was_taken(fc):
        # one read more than there are messages: the last one is dealt with
        kit.wait_until(lambda: cls.made and [c for c, _ in cls.made[0].calls].count("read")
                       > len(case["messages"]), 10.0)
        MainData.isRunningZANProgram = False

    run = play([node], [MQTT_VAR] + values(v=case["initial"]),
               before_end=stop_when_every_message_was_taken if stored is NOT_STORED else None)
    assert run.errors == []
    assert run.value("v") == (case["initial"] if stored is NOT_STORED else stored)
    assert [line for line in log if line.startswith("MQTT")] == lines
    assert cls.made[0].calls[1] == ("clearReadPacket", ())
