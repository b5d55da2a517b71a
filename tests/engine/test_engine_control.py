import gc
import importlib
import queue
import sys
import time
import types

import pytest

import conductor_kit as kit
from engine_kit import (INPUT, VAR, assign, brk, callfunc, cond, elif_, else_, function, if_,
                        loop, node, terminate, wait_cond, wait_time)
from recording_caller import RecordingDeviceCaller
from Qor.const.commandId import CommandId
from Qor.const.loopType import LoopType
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
from Qor.data.mainData import MainData
from Qor.manager.flowConductor import FlowConductor
from Qor.variable.valueCell import ValueCell


def tag(t):
    """Appends t to the list variable r."""
    return assign("r", [t], op="+")


ARRAY = dict(var_type="Int Array")


@pytest.mark.parametrize("prog, variables, expected", [
    ([assign("x", 7)], {"x": 0}, {"x": 7}),
    ([assign("x", 3, op="+")], {"x": 4}, {"x": 7}),
    ([assign("x", op="*", kind=VAR, ASSIGN_READ_VAR_NAME="y")], {"x": 2, "y": 10}, {"x": 20}),
    ([assign("x", 1, op="?")], {"x": 4}, {"x": 4}),
    ([assign("x", 1, kind="other"), assign("x", 1, op="+", kind="other")], {"x": 4}, {"x": 4}),
    # a VAR assignment shares the list: a later array assignment shows through both
    ([assign("b", kind=VAR, ASSIGN_READ_VAR_NAME="a"),
      assign("b", [9], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE=1)],
     {"a": [1, 2], "b": 0}, {"a": [1, 9], "b": [1, 9]}),
    ([assign("l", [7, 8], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE="1")], {"l": [0, 0, 0, 0]}, {"l": [0, 7, 8, 0]}),
    ([assign("l", [7, 8], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE=2.9)], {"l": [0, 0, 0, 0]}, {"l": [0, 0, 7, 8]}),
    ([assign("l", [5, 6], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=VAR,
             ASSIGN_VAR_ARR_START_INDEX_VAR_NAME="i")],
     {"l": [0, 0, 0, 0], "i": 3}, {"l": [0, 0, 0, 5, 6]}),
    ([assign("l", [5], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE=10)], {"l": [0]}, {"l": [0, 5]}),
    ([assign("l", [5], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE="none")], {"l": [0, 1]},
     {"l": [5, 1]}),
])
def test_assignments(play, prog, variables, expected):
    run = play(prog, variables)
    assert run.errors == []
    assert {name: run.value(name) for name in expected} == expected


@pytest.mark.parametrize("prog, error, text", [
    ([assign("x", 1, op=5)], TypeError, "Expected unicode, got int"),
    ([assign("nope", 1)], KeyError, "nope"),
    ([assign("x", [1], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE="1.5")], ValueError, "1.5"),
    ([assign("x", None, **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT,
             ASSIGN_VAR_ARR_START_INDEX_VALUE=0)], TypeError, ""),
    ([assign("x", [1], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_TYPE=VAR,
             ASSIGN_VAR_ARR_START_INDEX_VAR_NAME="f")], TypeError, "Expected int, got float"),
    ([assign("n", 0, op="/")], ZeroDivisionError, ""),
    ([node(5)], TypeError, "Expected unicode, got int"),
    ([loop([], count=2.0)], TypeError, "Expected int, got float"),
    ([loop([], var="f")], TypeError, "Expected int, got float"),
    ([node("Loop", [], LOOP_TYPE=1)], TypeError, "Expected unicode, got int"),
    ([wait_time("1")], TypeError, "got str"),
    ([callfunc(7)], TypeError, "Expected unicode, got int"),
])
def test_node_errors_end_the_thread(play, prog, error, text):
    run = play(prog, {"x": [0], "f": 1.0, "n": 4})
    assert [type(e) for e in run.errors] == [error]
    assert text in str(run.errors[0])


def test_if_chain_runs_one_branch(play):
    # the second ELIF would fail on its unknown variable if it were evaluated
    prog = [if_([tag("if")], **cond("x", "==", 2)),
            elif_([tag("elif1")], **cond("x", "==", 1)),
            elif_([tag("elif2")], **cond("missing", "==", 1)),
            else_([tag("else")])]
    run = play(prog, {"x": 1, "r": []})
    assert run.errors == []
    assert run.value("r") == ["elif1"]


def test_if_entry_is_rewritten_each_pass(play):
    prog = [loop([assign("i", 1, op="+"),
                  if_([tag("if")], **cond("i", "==", 1)),
                  else_([tag("else")])], count=2)]
    run = play(prog, {"i": 0, "r": []})
    assert run.value("r") == ["if", "else"]


@pytest.mark.parametrize("prog, expected", [
    ([loop([tag("A"), brk(), tag("B")], count=3), loop([tag("C")], count=2)], ["A", "C", "C"]),
    ([loop([tag("A"), brk()], count=1), loop([tag("C")], count=2)], ["A", "C", "C"]),
    ([loop([loop([tag("A"), brk()], count=3), tag("B")], count=2)], ["A", "B", "A", "B"]),
    ([brk(), loop([tag("A")], count=3), loop([tag("C")], count=2)], ["C", "C"]),
    ([loop([if_([brk(), tag("A")], **cond("x", "==", 1)), tag("B")], count=3)], ["A"]),
    ([loop([tag("A"), brk()], kind=LoopType.ALWAYS), tag("end")], ["A", "end"]),
    ([loop([tag("A")], var="zero"), loop([tag("B")], var="neg"), loop([tag("C")], var="two")],
     ["C", "C"]),
    ([loop([tag("A")], kind="sometimes")], []),
])
def test_loops_and_break(play, prog, expected):
    run = play(prog, {"x": 1, "zero": 0, "neg": -1, "two": 2, "r": []})
    assert run.errors == []
    assert run.value("r") == expected


def test_wait_time_and_terminate(play):
    t0 = time.monotonic()
    run = play([wait_time(0.35), assign("x", 1), terminate(), assign("x", 2)], {"x": 0})
    assert time.monotonic() - t0 >= 0.35
    assert run.errors == []
    assert run.value("x") == 1
    assert MainData.isRunningZANProgram is False


def test_stop_ends_waits_and_loops(play):
    prog = [wait_cond(**cond("x", "==", 1)), loop([assign("x", 1)], kind=LoopType.ALWAYS)]
    run = play(prog, {"x": 0}, stop_after=0.2)
    assert run.errors == []
    assert run.value("x") == 0


@pytest.mark.parametrize("enable, runs", [
    (False, False), (0, False), (0.0, False), (True, True), (None, True), ("no", True), (1, True)])
def test_enabled_flag(play, enable, runs):
    n = assign("x", 1)
    n["defaultEnable"] = enable
    run = play([n], {"x": 0})
    assert run.value("x") == (1 if runs else 0)


@pytest.mark.parametrize("cmd", [None, "Empty", "Bookmark", "Nope"])
def test_unknown_command_does_nothing(play, cmd):
    run = play([node(cmd, [assign("x", 1)])], {"x": 0})
    assert run.errors == []
    assert run.value("x") == 0


def test_callfunc_routes_system_then_user_functions(play):
    dc = RecordingDeviceCaller(catalogue=["FR_STOP_MOTION"])
    funcs = [function("FR_STOP_MOTION", [tag("user stop")]), function("f", [tag("f")])]
    prog = [callfunc("FR_STOP_MOTION"), callfunc("f"), callfunc("nothing"), callfunc("f")]
    run = play(prog, {"r": []}, funcs=funcs, dc=dc)
    assert run.errors == []
    assert dc.calls == [("stopFRMotion", ())]
    assert run.value("r") == ["f", "f"]


def test_function_node_id_is_reset_after_a_call(play):
    seen = []

    def watch(fc):
        kit.wait_until(lambda: fc.makeRealtimeProgramInfoData().get("program", {}).get(
            "currentProgramNodeId") == 2)
        seen.append(fc.makeRealtimeProgramInfoData()["program"])
        MainData.isRunningZANProgram = False

    prog = [callfunc("f"), wait_cond(**cond("x", "==", 1))]
    play(prog, {"x": 0}, funcs=[function("f", [assign("x", 0)])], before_end=watch)
    assert seen[0]["currentFunctionNodeId"] == -1


def test_recursive_function_ends_with_recursion_error(play):
    run = play([callfunc("f")], funcs=[function("f", [callfunc("f")])])
    assert [type(e) for e in run.errors] == [RecursionError]


@pytest.mark.parametrize("release, calls", [("resume", 1), ("stop", 0)])
def test_pause_gate(play, log, release, calls):
    dc = RecordingDeviceCaller(catalogue=["FR_STOP_MOTION"])
    MainData.isPausedZANProgram = True

    def hold(fc):
        kit.wait_until(lambda: fc.makeRealtimeProgramInfoData().get("program", {}).get(
            "state") == "pause")
        if release == "resume":
            kit.wait_until(lambda: "Paused in No.1 Node" in log, 3.0)
        assert dc.calls == []
        if release == "resume":
            MainData.isPausedZANProgram = False
        else:
            MainData.isRunningZANProgram = False

    run = play([callfunc("FR_STOP_MOTION")], dc=dc, before_end=hold)
    assert run.errors == []
    assert len(dc.calls) == calls


@pytest.mark.parametrize("how", ["class", "module"])
def test_flags_are_read_from_the_class_the_host_holds_now(play, monkeypatch, how):
    """A busy loop ends once the flag record that the host's module holds
    says stop, even when that record was replaced while the loop ran."""

    def swap(fc):
        kit.wait_until(lambda: fc.makeRealtimeProgramInfoData().get("program", {}).get(
            "currentProgramNodeId") == 2)  # the body node (id 1) runs
        stopped = type("MainData", (), {"isRunningZANProgram": False,
                                        "isPausedZANProgram": False})
        if how == "class":
            monkeypatch.setattr(sys.modules["Qor.data.mainData"], "MainData", stopped)
        else:
            module = types.ModuleType("Qor.data.mainData")
            module.MainData = stopped
            monkeypatch.setitem(sys.modules, "Qor.data.mainData", module)

    run = play([loop([assign("x", 1, op="+")], kind=LoopType.ALWAYS)], {"x": 0},
               before_end=swap)
    assert run.errors == []


FLAGS, STATES, OPERATORS, COMMANDS = ("Qor.data.mainData", "Qor.const.programState",
                                      "Qor.const.mathOperatorType", "Qor.const.commandId")
CLASSES = {FLAGS: "MainData", STATES: "ProgramState", OPERATORS: "MathOperatorType",
           COMMANDS: "CommandId"}
# (the flag record's running and paused values, or None: the host's own
# record; whether the constant modules are ones made for the step)
HOST_STEPS = [((True, False), True), (None, False), ((False, False), True), ((1, None), False),
              (None, True), ((True, True), True), ((False, None), False), (None, False)]


def held_now(name):
    return getattr(sys.modules[name], CLASSES[name])


def constant_modules(n):
    """Constant modules made for step n, their values differing from the host's."""
    members = {STATES: {"PLAY": f"play{n}", "PAUSE": f"pause{n}", "STOP": f"stop{n}"},
               OPERATORS: {m: f"{m.lower()}{n}"
                           for m in ("PLUS", "MINUS", "MULTIPLY", "DIVIDE", "REMAIN")},
               COMMANDS: {**{k: v for k, v in vars(CommandId).items() if k.isupper()},
                          "ASSIGNMENT": f"set{n}"}}
    made = {}
    for name, values in members.items():
        made[name] = types.ModuleType(name)
        setattr(made[name], CLASSES[name], type(CLASSES[name], (), values))
    return made


def test_reads_follow_the_modules_the_host_swaps(play, cells):
    """The host puts modules of its own under the flag record's and the
    constants' names and takes them away again, each freed before the next
    step: every flag read, class look-up and program run answers from the
    classes the host holds at that moment."""
    fc = FlowConductor(queue.Queue(), RecordingDeviceCaller())
    cell = ValueCell(0)
    own = {name: importlib.import_module(name) for name in CLASSES}
    host_plus = held_now(OPERATORS).PLUS
    try:
        for n, (flags, fresh) in enumerate(HOST_STEPS * 2):
            step = dict(own)
            if flags is not None:
                step[FLAGS] = types.ModuleType(FLAGS)
                step[FLAGS].MainData = type("MainData", (), {
                    "isRunningZANProgram": flags[0], "isPausedZANProgram": flags[1],
                    "isTerminatedFOBProcess": False})
            if fresh:
                step.update(constant_modules(n))
            sys.modules.update(step)  # the last step's modules go here
            del step
            gc.collect()

            flagRecord, states, operators, commands = map(held_now, CLASSES)
            running = flagRecord.isRunningZANProgram == True  # noqa: E712 (the host's test)
            info = fc.makeRealtimeProgramInfoData()
            if running:
                paused = flagRecord.isPausedZANProgram == True  # noqa: E712
                assert info["program"]["state"] == (states.PAUSE if paused else states.PLAY), n
            else:
                assert info == {}, n

            value = cell.getValue()
            cell.mathOperate(operators.PLUS, 2)
            cell.mathOperate(host_plus if fresh else "plus0", 100)  # no member now
            assert cell.getValue() == value + 2, n

            add = assign("x", 1, op=operators.PLUS)
            add[Z.DEFAULT_CMD_ID] = commands.ASSIGNMENT
            made = len(cells)
            run = play([add], {"x": 0})
            assert run.errors == [], n
            # refused while running: no variable made
            assert [c.getValue() for c in cells[made:]] == ([] if running else [1]), n
            if not running:  # set and cleared again on the record held now
                assert flagRecord.isRunningZANProgram is False, n
    finally:
        sys.modules.update(own)
