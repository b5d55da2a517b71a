"""Programs played end to end: value variables, user functions, user events,
the status record of a running program, the end of a run."""

import conductor_kit as kit
from conductor_kit import (END_LINE, PROGRESS, assign, callfunc, event, func, if_node, node,
                           program, put, terminate, value_var, var_values, wait_for, wait_time)
from Qor.data.mainData import MainData


def test_functions_events_and_status_record(fc, play, settle, log, thread_errors):
    doc = program(
        prog=[callfunc(0, "f"), wait_for(1, "b", "==", 1), wait_for(2, "never", "==", 1)],
        funcs=[node(0), func(1, "f", [assign(2, "a", 10, op="+")])],
        events=[event(0, cycle=0.01, when=("a", "==", 10), children=[assign(1, "b", 1)]),
                event(0, cycle=0.01, when=("a", "==", 99))],
        variables=[value_var("a", 0), value_var("b", 0), value_var("never", 0),
                   value_var("l", [1, [2]])])
    fc.playProgram(doc)
    kit.wait_until(lambda: fc.makeRealtimeProgramInfoData().get("program", {})
                   .get("currentProgramNodeId") == 3)
    record = fc.makeRealtimeProgramInfoData()
    assert record == {"program": {
        "state": "play", "currentProgramNodeId": 3, "currentFunctionNodeId": -1,
        "currentEventNodeId": -1,
        "varInfo": [{"varName": "a", "value": 10}, {"varName": "b", "value": 1},
                    {"varName": "never", "value": 0}, {"varName": "l", "value": [1, [2]]}]}}
    # the record's lists are copies: the host never shares the program's list
    record["program"]["varInfo"][3]["value"][1].append(3)
    assert doc[kit.Z.TREE_VARIABLE][3][kit.Z.VAR_VALUE] == [1, [2]]
    MainData.isPausedZANProgram = True
    assert fc.makeRealtimeProgramInfoData()["program"]["state"] == "pause"
    settle(stop=True)
    assert log[-1] == END_LINE and thread_errors.errors == []
    assert MainData.isPausedZANProgram is False


def test_list_variable_is_the_documents_list_and_terminate_ends_run(play, log):
    out = [0, 0, 0]
    play(program(prog=[put(0, "out", 0, 1), terminate(1), put(2, "out", 1, 1)],
                 variables=[value_var("out", out, var_type="Int Array")]))
    assert out == [1, 0, 0]
    assert log[-1] == END_LINE and MainData.isRunningZANProgram is False


def test_disabled_nodes_run_nothing(play, log):
    out = [0]
    off = put(1, "out", 0, 1)
    off[kit.Z.DEFAULT_ENABLE] = 0
    play(program(prog=[node(0, "Assignment", enable=False), off],
                 variables=[value_var("out", out)]))
    assert out == [0]
    assert [l[:5] for l in log[:9]] == [p[:5] for p in PROGRESS] and log[-1] == END_LINE


def test_clearing_flag_ends_running_node(fc, settle, log):
    out = [0]
    fc.playProgram(program(prog=[wait_time(0, 30), put(1, "out", 0, 1)],
                           variables=[value_var("out", out)]))
    kit.wait_until(lambda: fc.makeRealtimeProgramInfoData().get("program", {})
                   .get("currentProgramNodeId") == 1)
    settle(stop=True, timeout=2)
    assert out == [0] and log[-1] == END_LINE


def test_recursive_function_ends_program_thread(play, log, thread_errors):
    play(program(prog=[callfunc(0, "f")], funcs=[func(0, "f", [callfunc(1, "f")])]))
    assert thread_errors.types() == [RecursionError]
    assert MainData.isRunningZANProgram is False and END_LINE not in log
    play(program())
    assert log[-1] == END_LINE
