"""MQTT WRITE and READ nodes end to end: a program's MQTT variable is a real
BrokerLink on a mosquitto broker with TLS; a paho client plays the device."""

import pathlib
import sys
import threading

import pytest

import conductor_kit as kit
from engine_kit import read, write
from Qor.const.programVarType import ProgramVarType as VT

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "links"))
from mqtt_peer import trusted_broker, wait_until  # noqa: E402


@pytest.fixture(scope="module")
def broker():
    with trusted_broker() as b:
        yield b


def mqtt_var(broker, password=None):
    return kit.link_var(VT.TYPE_MQTT, "mq", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=broker.port,
                        VAR_MQTT_USER_NAME=broker.user,
                        VAR_MQTT_USER_PW=broker.password if password is None else password,
                        VAR_MQTT_SUBSCRIBE_TOPIC="[cell/in,cell/other]")


def broker_threads():
    return [t for t in threading.enumerate() if t.name == "BrokerLink"]


@pytest.fixture
def device(broker):
    """A device that takes commands on cell/out and reports on cell/in every
    50 ms while the test runs."""
    peer = broker.client(["cell/out"])
    stop = threading.Event()

    def report():
        while not stop.wait(0.05):
            peer.paho.publish("cell/in", '{"data": {"temp": 21.5}, "id": "kettle"}', qos=1)

    t = threading.Thread(target=report, daemon=True)
    t.start()
    yield peer
    stop.set()
    t.join(5)
    peer.close()


def test_write_then_read_through_the_broker(play, device, broker, log):
    prog = [write(VT.TYPE_MQTT, "mq", WRITE_MQTT_PUBLISH_TOPIC="cell/out",
                  WRITE_VAR_VALUE="{'cmd': 'heat'}"),
            read(VT.TYPE_MQTT, "temp", "mq", READ_VAR_MQTT_KEY_LIST=["data", "temp"],
                 READ_VAR_MQTT_VALUE_TYPE="float")]
    run = play(prog, [mqtt_var(broker), kit.value_var("temp", 0)])
    assert run.errors == []
    assert run.value("temp") == 21.5
    assert device.wait_for(1)[0] == ("cell/out", b'{"cmd": "heat"}')
    # the program's end drops the link: its connection and thread end with it
    assert wait_until(lambda: broker_threads() == [])
    assert "BrokerLink instance is deleted." in log
    assert "MQTT Subscribed" in log


def test_a_refusing_broker_is_reported_to_the_program(play, broker, log):
    failed = "BrokerLink 타입 통신변수 'mq'의 연결이 실패했습니다."

    def wait_for_report(fc):
        assert wait_until(lambda: any(failed in line for line in log), 15)

    run = play([write(VT.TYPE_MQTT, "mq", WRITE_MQTT_PUBLISH_TOPIC="cell/out",
                      WRITE_VAR_VALUE="{}")],
               [mqtt_var(broker, password="wrong")], before_end=wait_for_report, stop_after=0)
    assert run.errors == []
    assert sum(failed in line for line in log) == 1
    assert wait_until(lambda: broker_threads() == [])
