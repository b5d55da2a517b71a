"""User functions and user events."""

import pytest

import conductor_kit as kit
from conductor_kit import (END_LINE, Z, assign, callfunc, event, func, node, program, put,
                           value_var, wait_for)


def test_functions_skip_placeholders_and_later_name_wins(play, log):
    out = [0, 0]
    calls = []
    play(program(prog=[callfunc(0, "f"), callfunc(1, "g"), callfunc(2, "g")],
                 funcs=[node(0), func(1, "f", [put(2, "out", 0, 1)]), node(3),
                        func(4, "f", [put(5, "out", 1, 1)]),
                        func(6, "g", [assign(7, "calls", [1], op="+")])],
                 variables=[value_var("out", out), value_var("calls", calls)]))
    assert out == [0, 1] and calls == [1, 1] and log[-1] == END_LINE


def test_placeholder_ends_event_creation(play, capfd):
    play(program(events=[event(0), event(1), event(2, cmd="Empty"), event(3)]))
    out = capfd.readouterr().out
    assert out.count("Terminate event :  ") == 2
    assert "Terminate event :  event_0" in out and "Terminate event :  event_1" in out


def test_events_started_after_flag_fell_run_nothing(fc, hold, settle, capfd, log):
    out = [0]
    gate = hold("[90%]")
    fc.playProgram(program(events=[event(0, when=("go", "==", 0), children=[put(1, "out", 0, 1)])],
                           variables=[value_var("go", 0), value_var("out", out)]))
    kit.wait_until(lambda: "[90%] user Func create complete" in log)
    kit.MainData.isRunningZANProgram = False
    gate.set()
    settle()
    assert out == [0] and log[-1] == END_LINE
    assert "Terminate event :  event_0" in capfd.readouterr().out


def test_event_runs_children_each_pass_and_zero_cycle_repeats(fc, settle):
    hits = []
    fc.playProgram(program(
        prog=[wait_for(0, "go", "==", 1)],
        events=[event(0, cycle=0, when=("go", "==", 0), children=[assign(1, "hits", [1], op="+")])],
        variables=[value_var("go", 0), value_var("hits", hits)]))
    kit.wait_until(lambda: len(hits) >= 20)
    settle(stop=True)


MISSING = object()
RECURSIVE = [func(0, "f", [callfunc(1, "f")])]


@pytest.mark.parametrize("cycle,funcs,error", [
    (-1, None, ValueError), (float("nan"), None, ValueError), (float("inf"), None, OverflowError),
    ("1", None, TypeError), (None, None, TypeError),
    (MISSING, None, KeyError), (0.01, RECURSIVE, RecursionError)])
def test_event_error_ends_that_event_alone(fc, settle, thread_errors, capfd, cycle, funcs, error):
    bad = event(0, when=("go", "==", 0), children=[callfunc(1, "f")] if funcs else [])
    bad[Z.EVENT_CYCLE] = cycle
    if cycle is MISSING:
        del bad[Z.EVENT_CYCLE]
    with thread_errors.installed():
        fc.playProgram(program(prog=[wait_for(0, "go", "==", 1)], funcs=funcs,
                               events=[bad, event(0, cycle=0.01)]))
        kit.wait_until(lambda: thread_errors.errors)
        assert kit.running()
        settle(stop=True)
    assert thread_errors.types() == [error]
    out = capfd.readouterr().out
    assert "Terminate event :  event_1" in out and "event_0" not in out


def test_program_end_waits_for_event_pass_under_way(play, thread_errors, log):
    """An event pass waiting on a condition when the program ends tests it
    once more against the full table before the stop step empties it."""
    play(program(prog=[kit.wait_time(0, 0.05)],
                 events=[event(0, cycle=0.01, when=("go", "==", 0),
                               children=[wait_for(1, "s", "==", 1)])],
                 variables=[value_var("go", 0), value_var("s", 0)]))
    assert thread_errors.errors == [] and log[-1] == END_LINE
