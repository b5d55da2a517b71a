"""The realtime status record and the monitoring list."""

import sys
import types

import pytest

from conductor_kit import link_var, value_var
from Qor.const.programState import ProgramState
from Qor.const.programVarType import ProgramVarType as VT
from Qor.data.mainData import MainData

NET = dict(VAR_IP_ADDR="h", VAR_IP_PORT=1)


def test_empty_unless_running(fc):
    fc._FlowConductor__createUserVars([value_var("a", 1)])
    assert fc.makeRealtimeProgramInfoData() == {}
    MainData.isPausedZANProgram = True
    assert fc.makeRealtimeProgramInfoData() == {}
    MainData.isRunningZANProgram = 1  # equal to true counts
    assert fc.makeRealtimeProgramInfoData()["program"]["state"] == ProgramState.PAUSE


def test_links_are_not_monitored(fc, fakes, running):
    fc._FlowConductor__createUserVars([link_var(VT.TYPE_TCP_IP, "t", **NET)])
    assert fc.makeRealtimeProgramInfoData() == {"program": {
        "state": ProgramState.PLAY, "currentProgramNodeId": -1, "currentFunctionNodeId": -1,
        "currentEventNodeId": -1, "varInfo": []}}


def test_monitored_name_now_a_link_fails(fc, fakes, running):
    fc._FlowConductor__createUserVars([value_var("x", 1), link_var(VT.TYPE_TCP_IP, "x", **NET)])
    with pytest.raises(AttributeError, match="getValue"):
        fc.getMonitoringVarInfo()


def test_state_must_be_text(fc, running, monkeypatch):
    monkeypatch.setattr(ProgramState, "PLAY", 5)
    with pytest.raises(TypeError, match="Expected str, got int"):
        fc.makeRealtimeProgramInfoData()


def test_records_while_programs_start_run_and_stop(fc, play, thread_errors):
    """The host's records never fail, however they meet the program thread,
    and event passes under way never meet a half-emptied table."""
    import threading
    import time

    import conductor_kit as kit
    from conductor_kit import assign, event, program, wait_time

    failures, records, stop = [], [], threading.Event()

    def host():
        while not stop.is_set():
            try:
                r = fc.makeRealtimeProgramInfoData()
                if r:
                    records.append(r)
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                failures.append(e)
            time.sleep(0.0002)

    reader = threading.Thread(target=host, daemon=True)
    reader.start()
    try:
        for i in range(8):
            play(program(
                prog=[assign(0, "a", 1, op="+"), wait_time(1, 0.01)],
                events=[event(0, cycle=0, when=("a", ">=", 0), children=[assign(1, "b", [i])])],
                variables=[value_var("a", 0), value_var("b", []), value_var("c", {"k": [1]})]))
    finally:
        stop.set()
        reader.join()
    assert failures == [] and thread_errors.errors == []
    assert records and all(kit.var_values(r).keys() <= {"a", "b", "c"} for r in records)


def test_state_read_before_values(fc, running, monkeypatch):
    """The record takes the state and the ids first, the values last: a value
    read that sees the program end leaves the state as it was."""

    class Cell:
        def __init__(self, value):
            self.value = value

        def getValue(self):
            MainData.isRunningZANProgram = False
            return self.value

    monkeypatch.setitem(sys.modules, "Qor.variable.valueCell",
                        types.SimpleNamespace(ValueCell=Cell))
    fc._FlowConductor__createUserVars([value_var("a", 1)])
    record = fc.makeRealtimeProgramInfoData()["program"]
    assert list(record) == ["state", "currentProgramNodeId", "currentFunctionNodeId",
                            "currentEventNodeId", "varInfo"]
    assert record["state"] == ProgramState.PLAY and record["varInfo"] == [
        {"varName": "a", "value": 1}]
