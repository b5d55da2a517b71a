"""Bookmark start: the program tree run from a bookmark node."""

import pytest

import conductor_kit as kit
from conductor_kit import (Z, assign, bookmark, else_node, if_node, loop, node, program, put,
                           terminate, value_var)


def with_child_lists(nodes):
    for n in nodes:
        with_child_lists(n.setdefault(Z.DEFAULT_CHILD_NODE_LIST, []))
    return nodes


@pytest.fixture
def start_from(fc, play):
    """Indexes `tree` through a played program (which ends at its first node,
    a TERMINATE), then runs it again from bookmark id `target` with fresh
    variables."""

    def run(tree, target, variables):
        play(program(prog=with_child_lists([terminate(0)] + tree)))
        kit.MainData.isRunningZANProgram = True
        fc._FlowConductor__createUserVars([value_var("go", 0)] + variables)
        fc._FlowConductor__startProgram(target)

    return run


@pytest.mark.parametrize("if_cmd", [kit.C.IF, "Branch"])
def test_bookmark_inside_if_body(start_from, monkeypatch, if_cmd):
    """An IF is known by the module's constant (here also one the module was
    given after loading)."""
    from Qor.manager import flowConductor
    monkeypatch.setattr(flowConductor, "_CMD_IF", if_cmd)
    out = [0] * 5
    start_from([put(1, "out", 0, 1),
                if_node(2, ("go", "==", 1), [put(3, "out", 1, 1), bookmark(4, "b"),
                                             put(5, "out", 2, 1)], cmd=if_cmd),
                else_node(6, [put(7, "out", 3, 1)]),
                put(8, "out", 4, 1)],
               4, [value_var("out", out)])
    # condition not tested, body after the bookmark runs, ELSE passed over
    assert out == [0, 0, 1, 0, 1]


def test_top_level_bookmark_and_loop(fc, start_from):
    out = [0, 0]
    start_from([put(1, "out", 0, 1), bookmark(2, "b"),
                loop(3, 3, [assign(4, "n", 1, op="+")]), put(5, "out", 1, 1)],
               2, [value_var("out", out), value_var("n", 0)])
    assert out == [0, 1] and fc.getMonitoringVarInfo()[-1]["value"] == 3


def test_bookmark_inside_loop_runs_rest_once(fc, start_from):
    start_from([loop(1, 3, [assign(2, "n", 1, op="+"), bookmark(3, "b"),
                            assign(4, "n", 10, op="+")])],
               3, [value_var("n", 0)])
    assert fc.getMonitoringVarInfo()[-1]["value"] == 10


def test_unknown_target_runs_nothing(fc, start_from):
    out = [0]
    start_from([put(1, "out", 0, 1)], 99, [value_var("out", out)])
    assert out == [0]


def test_collects_bookmarks_by_name(fc):
    tree = node(0, children=[bookmark(1, "a"), node(2, children=[bookmark(3, "b")]),
                             bookmark(4, "a")])
    found = {}
    fc._FlowConductor__checkBookmarkNode(tree, found)
    assert found == {"a": 4, "b": 3}
    with pytest.raises(TypeError, match="Argument 'node'"):
        fc._FlowConductor__checkBookmarkNode(node(0, children=[5]), {})
    with pytest.raises(TypeError, match="Argument 'bookmarkNodeDictionary'"):
        fc._FlowConductor__checkBookmarkNode(tree, [])
