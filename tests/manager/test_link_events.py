"""Link events of the program's links become main-queue messages and log lines."""

import sys
import types

import pytest

from conductor_kit import link_var, value_var
from Qor.const.event import Event
from Qor.const.programVarType import ProgramVarType as VT
from Qor.hulutils.log import HulLog

NET = dict(VAR_IP_ADDR="h", VAR_IP_PORT=1)
SECOND = "\n실행 중인 프로그램을 강제로 종료합니다."


class RecordingQueue:
    """A main queue that notes how many log lines stood when each message came."""

    def __init__(self):
        self.items = []

    def put(self, slip):
        self.items.append((slip, len(HulLog.lines)))


@pytest.fixture
def rq():
    return RecordingQueue()


@pytest.fixture
def fcq(rq):
    from Qor.manager.flowConductor import FlowConductor
    conductor = FlowConductor(rq, None)
    yield conductor
    conductor._FlowConductor__createUserVars([])  # its cells end now, not at a later collection


@pytest.fixture
def table(fcq, fakes):
    fcq._FlowConductor__createUserVars([
        link_var(VT.TYPE_TCP_IP, "door", **NET), link_var(VT.TYPE_TCP_IP, "lamp", **NET),
        link_var(VT.TYPE_MELSEC_PLC, "plc", **NET), value_var("cell", 1),
        link_var(VT.TYPE_MODBUS_TCP, None, **NET)])
    links = fakes["socketLink"].made + fakes["ladderLink"].made + fakes["registerLink"].made
    return dict(zip(["door", "lamp", "plc", None], links))


@pytest.mark.parametrize("event,queue_tail,log_tail", [
    (Event.COMM_VAR_DISCONNECTED, "'의 연결이 끊어졌습니다.", "'의 연결이 끊어졌습니다."),
    (Event.COMM_VAR_FAILED_TO_CONNECT, "'의 연결 작업에 실패했습니다.", "'의 연결이 실패했습니다."),
])
def test_message_then_log_line(fcq, rq, table, log, event, queue_tail, log_tail):
    table["lamp"].fire(event)
    table["plc"].fire(event)
    assert [(s.getId(), s.getData(), at) for s, at in rq.items] == [
        ("ERR_COMM_VAR_CONNECTION",
         {"eventId": event, "msg": "SocketLink 타입 통신변수 'lamp" + queue_tail + SECOND}, 0),
        ("ERR_COMM_VAR_CONNECTION",
         {"eventId": event, "msg": "LadderLink 타입 통신변수 'plc" + queue_tail + SECOND}, 1)]
    assert list(rq.items[0][0].getData()) == ["eventId", "msg"]
    assert log == ["SocketLink 타입 통신변수 'lamp" + log_tail + SECOND,
                   "LadderLink 타입 통신변수 'plc" + log_tail + SECOND]


def test_unknown_links_and_ids_do_nothing(fcq, rq, table, fakes, log):
    stray = fakes["socketLink"](fcq.commVarEventCallback)
    stray.fire(Event.COMM_VAR_DISCONNECTED)  # not in the table
    table[None].fire(Event.COMM_VAR_DISCONNECTED)  # under a none name
    table["door"].fire(12345)  # neither event
    assert rq.items == [] and log == []


def test_entry_that_is_no_link_names_type_none(fcq, rq, fakes, monkeypatch):
    made = []

    class Cell:
        def __init__(self, value):
            made.append(self)

    monkeypatch.setitem(sys.modules, "Qor.variable.valueCell",
                        types.SimpleNamespace(ValueCell=Cell))
    fcq._FlowConductor__createUserVars([value_var("cell", 1)])
    fcq.commVarEventCallback(Event.COMM_VAR_DISCONNECTED, made[0])
    assert rq.items[0][0].getData()["msg"].startswith("None 타입 통신변수 'cell'의")


@pytest.mark.parametrize("bad", [True, "1", None, 1.0])
def test_event_id_kind(fcq, table, bad):
    with pytest.raises(TypeError, match="Argument 'eventId' has incorrect type"):
        fcq.commVarEventCallback(bad, table["door"])
