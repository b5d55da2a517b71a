"""Acceptance of a program document, the program thread, its stop step and
errors before and after the running flag is set."""

import gc
import threading
import weakref

import pytest

import conductor_kit as kit
from conductor_kit import END_LINE, PROGRESS, Z, event, node, program, value_var
from Qor.const.programVarType import ProgramVarType as VT
from Qor.data.mainData import MainData
from Qor.manager import flowConductor


def lines_from(log, first):
    return [l for l in log if isinstance(l, str) and l.startswith(first)]


def test_module_constants_follow_host_command_ids():
    from Qor.const.commandId import CommandId
    assert (flowConductor._CMD_IF, flowConductor._CMD_ELIF, flowConductor._CMD_BREAK,
            flowConductor._CMD_ELSE) == (CommandId.IF, CommandId.ELIF, CommandId.BREAK,
                                         CommandId.ELSE)


def test_full_run_writes_progress_lines_and_stops_clean(fc, play, log, capfd):
    doc = program(prog=[node(0, children=[node(1), node(2, enable=False)])],
                  events=[event(0, when=("a", "==", 5)), event(0, cmd="Empty")],
                  funcs=[node(0), node(0, "Callfunc", children=[], **{Z.DEFAULT_FUNC_NAME: "f"})],
                  variables=[value_var("a", 1), value_var("b", [1, 2])])
    play(doc)
    expected = list(PROGRESS)
    expected[0] += "2"
    expected[1] += "[0, 1, 1]"
    expected[2] += "[False, False]"
    expected[3] += "[False]"
    expected[4] += "[False]"
    assert log == expected + [END_LINE]
    assert MainData.isRunningZANProgram is False and MainData.isPausedZANProgram is False
    assert fc.makeRealtimeProgramInfoData() == {}
    # names stay after the run while the table is empty
    with pytest.raises(KeyError, match="'a'"):
        fc.getMonitoringVarInfo()
    out = capfd.readouterr().out
    assert out.count("ValueCell instance is deleted.") == 2
    assert "Terminate event :  event_0" in out and "event_1" not in out


def test_second_document_before_flag_is_refused(fc, play, log, hold, settle):
    gate = hold("[10%]")  # the first program thread waits in its indexing stage
    fc.playProgram(program())
    kit.wait_until(lambda: lines_from(log, "[10%]"))
    fc.playProgram(program())
    assert MainData.isRunningZANProgram is False
    assert fc.makeRealtimeProgramInfoData() == {}
    gate.set()
    settle()
    assert log.count("Program is Already Running") == 1
    assert len(lines_from(log, "[10%]")) == 1 and log.count(END_LINE) == 1
    # accepted again once the first has ended
    play(program())
    assert log.count(END_LINE) == 2


def test_refused_while_running_flag_set(fc, log, running, settle):
    fc.playProgram(program())
    fc.playProgram(program())
    settle()
    assert log == ["Program is Already Running"] * 2


@pytest.mark.parametrize("bad", [None, [], "doc", 1])
def test_document_kind_checked_at_entry(fc, log, bad, settle):
    with pytest.raises(TypeError, match="Argument 'programData' has incorrect type"):
        fc.playProgram(bad)
    settle()
    assert log == []


def _deep(depth):
    root = cur = node(0)
    for i in range(1, depth):
        child = node(i)
        cur[Z.DEFAULT_CHILD_NODE_LIST] = [child]
        cur = child
    return root


@pytest.mark.parametrize("doc,error,match", [
    ({Z.TREE_PROGRAM: [node(0)]}, KeyError, Z.TREE_EVENT),
    (program(prog={"a": 1}), TypeError, "Argument 'nodeDataList'"),
    (program(events=[node(0, children={"x": 1})]), TypeError, "Argument 'nodeDataList'"),
    (program(prog=[1]), TypeError, "Expected dict, got int"),
    (program(prog=[node(True)]), TypeError, "Expected int, got bool"),
    (program(funcs=[node("3")]), TypeError, "Expected int, got str"),
    (program(prog=[{Z.DEFAULT_CMD_ID: "Empty"}]), KeyError, Z.DEFAULT_NODE_ID),
    (program(prog=[]), ValueError, "empty"),
    (program(prog=[node(0, children=[node(-1)])]), ValueError, "negative"),
    (program(prog=[node(10**30)]), ValueError, "above"),
    (program(prog=[node(-10**30)]), ValueError, "negative"),
    (program(prog=[node(1001)]), ValueError, "above"),
    (program(prog=[_deep(3000)]), RecursionError, ""),
])
def test_error_before_flag_creates_nothing(fc, play, log, thread_errors, doc, error, match,
                                           capfd):
    fc.maxNodeId = 1000
    doc.setdefault(Z.TREE_VARIABLE, [value_var("a", 1)])
    play(doc)
    assert len(thread_errors.errors) == 1
    assert isinstance(thread_errors.errors[0], error)
    assert match in str(thread_errors.errors[0])
    assert MainData.isRunningZANProgram is False
    assert not lines_from(log, "[60%]") and "ValueCell" not in capfd.readouterr().out
    # the manager accepts the next document
    play(program())
    assert log[-1] == END_LINE


def test_empty_program_tree_writes_lines_before_failing(play, log, thread_errors):
    play(program(prog=[]))
    assert log == [PROGRESS[0] + "-1", PROGRESS[1] + "[]"]


A = value_var("a", 1)


def _without(doc, key):
    del doc[key]
    return doc


@pytest.mark.parametrize("doc,error,match,last", [
    (program(variables=[A, {Z.VAR_TYPE: VT.TYPE_INT, Z.VAR_NAME: "b"}]), KeyError,
     Z.DEFAULT_ENABLE, 5),
    (program(variables=[A, kit.link_var(VT.TYPE_TCP_IP, "t", VAR_IP_ADDR="h", VAR_IP_PORT="80")]),
     TypeError, "Expected int, got str", 5),
    (program(variables=[A, value_var(5, 1)]), TypeError, "Expected str, got int", 5),
    (program(variables=[A, value_var("b", 1, var_type=3)]), TypeError, "Expected str", 5),
    (program(variables=[A, 7]), TypeError, "Expected dict, got int", 5),
    (program(variables={"a": 1}), TypeError, "Argument 'variableNodeDataList'", 5),
    (_without(program(variables=[A]), Z.TREE_VARIABLE), KeyError, Z.TREE_VARIABLE, 5),
    (program(variables=[A], funcs=[node(0, "Func", **{Z.DEFAULT_FUNC_NAME: 5})]), TypeError,
     "Expected str, got int", 6),
    (program(variables=[A], funcs=[node(0, "Func")]), KeyError, Z.DEFAULT_FUNC_NAME, 6),
    (program(variables=[A], funcs=[{Z.DEFAULT_NODE_ID: 0}]), KeyError, Z.DEFAULT_CMD_ID, 6),
    (program(variables=[A], events=[{Z.DEFAULT_NODE_ID: 0}]), KeyError, "cmdId", 7),
])
def test_error_after_flag_runs_stop_step(fc, play, log, thread_errors, capfd, doc, error, match,
                                         last):
    play(doc)
    assert [type(e) for e in thread_errors.errors] == [error]
    assert match in str(thread_errors.errors[0])
    assert log[-1] == PROGRESS[last] and END_LINE not in log
    assert MainData.isRunningZANProgram is False
    created = isinstance(doc.get(Z.TREE_VARIABLE), list)
    assert capfd.readouterr().out.count("ValueCell instance is deleted.") == int(created)
    assert fc.makeRealtimeProgramInfoData() == {}
    play(program())
    assert log[-1] == END_LINE


def test_exit_request_ends_thread_without_stop_step(fc, play, log, thread_errors, fakes,
                                                    capfd):
    from Qor.hulutils.commonKit import CommonKit

    def terminate(link):
        CommonKit.terminateSystem()

    fakes["stepperLink"].on_connect = terminate
    variables = [value_var("a", 1),
                 kit.link_var(VT.TYPE_FASTECH_MOTOR, "m", VAR_IP_ADDR="1.2.3.4", VAR_BOARD_ID=1,
                              VAR_BOARD_TYPE="MOTION2")]
    play(program(variables=variables))
    assert thread_errors.errors == []  # an exit request is no error report
    assert MainData.isRunningZANProgram is False
    assert END_LINE not in log and log[-1] == PROGRESS[5]
    # no stop step: the table still holds the cell
    assert "ValueCell instance is deleted." not in capfd.readouterr().out
    play(program())
    assert log[-1] == END_LINE
    assert "ValueCell instance is deleted." in capfd.readouterr().out


def test_old_events_end_when_next_program_runs(fc, fakes, capfd, settle):
    """An event thread of an ended program that wakes while the next program
    runs ends at once instead of running on."""
    before = set(threading.enumerate())
    fc.playProgram(program(events=[event(cycle=0.3)]))
    kit.wait_until(lambda: kit.log_has(END_LINE) and len(set(threading.enumerate()) - before) == 1)
    (old_event,) = set(threading.enumerate()) - before
    fakes["radioLink"].connected = False  # holds the next program in its wait
    ble = kit.link_var(VT.TYPE_BLE, "r", VAR_BLE_MAC_ADDR="m", VAR_BLE_SERVICE_UUID="s",
                       VAR_BLE_CHARACTERISTIC_UUID="c", VAR_BLE_DESCRIPTOR_UUID="d")
    fc.playProgram(program(variables=[ble]))
    kit.wait_until(kit.running)
    old_event.join(2)
    assert not old_event.is_alive() and kit.running()
    settle(stop=True)
    assert "Terminate event :  event_0" in capfd.readouterr().out


def test_stop_while_event_sleeps(fc, play, log, capfd, settle):
    fc.playProgram(program(events=[event(cycle=0.2), event(cycle=0.2)]))
    kit.wait_until(lambda: kit.log_has(END_LINE))
    # the program ended while its events sleep; the threads end at their next test
    settle()
    out = capfd.readouterr().out
    assert out.count("Terminate event :  event_") == 2


def test_conductor_in_cycle_is_collected():
    class Queue:
        pass

    q = Queue()
    fc = flowConductor.FlowConductor(q, None)
    q.fc = fc
    ref = weakref.ref(q)
    del q, fc
    gc.collect()
    assert ref() is None


def test_settings():
    fc = flowConductor.FlowConductor(None, None)
    assert isinstance(fc.frRobotAddress, str)
    fc.frRobotAddress = "127.0.0.1"
    assert fc.frRobotAddress == "127.0.0.1"
    with pytest.raises(TypeError, match="Argument 'frRobotAddress'"):
        fc.frRobotAddress = None
    assert fc.maxNodeId == 1000000
    with pytest.raises(TypeError, match="Argument 'maxNodeId'"):
        fc.maxNodeId = True
    with pytest.raises(ValueError):
        fc.maxNodeId = -1


def test_acceptance_is_one_step(fc, log, settle):
    """A document that comes in while another is being accepted (here from
    inside the running-flag test) is refused."""

    caller = threading.get_ident()

    class Flag:
        fired = False

        def __eq__(self, other):
            if not Flag.fired and threading.get_ident() == caller:
                Flag.fired = True
                fc.playProgram(program())
            return False

        __hash__ = object.__hash__

    MainData.isRunningZANProgram = Flag()
    fc.playProgram(program())
    settle()
    assert log.count("Program is Already Running") == 1 and log.count(END_LINE) == 1
