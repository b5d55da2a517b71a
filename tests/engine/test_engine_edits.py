"""Changes the host makes to the nodes of a running program are read at the
node's next visit (the engine keeps nothing of a node that outlives a change)."""

import pytest

import conductor_kit as kit
from engine_kit import assign, loop
from Qor.const.loopType import LoopType
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
from Qor.data.mainData import MainData


def edit_disable(step, body, other):
    step[Z.DEFAULT_ENABLE] = False


def edit_command(step, body, other):
    step[Z.DEFAULT_CMD_ID] = "Empty"


def edit_children(step, body, other):
    body[Z.DEFAULT_CHILD_NODE_LIST] = [other] + body[Z.DEFAULT_CHILD_NODE_LIST][1:]


def edit_children_in_place(step, body, other):
    body[Z.DEFAULT_CHILD_NODE_LIST][0] = other


@pytest.mark.parametrize("edit", [edit_disable, edit_command, edit_children,
                                  edit_children_in_place])
def test_nodes_edited_while_running_are_read_anew(play, cells, edit):
    step = assign("x", 1, op="+")
    other = assign("y", 1, op="+")
    tick = assign("passes", 1, op="+")  # counts the loop's passes
    body = loop([step, tick], kind=LoopType.ALWAYS)
    seen = {}

    def host(fc):
        kit.wait_until(lambda: len(cells) >= 3, 10.0)
        x, y, passes = cells[:3]

        def two_more_passes():
            # the second pass after now started after now
            start = passes.getValue()
            kit.wait_until(lambda: passes.getValue() >= start + 2, 10.0)

        kit.wait_until(lambda: x.getValue() > 100, 10.0)
        other[Z.DEFAULT_NODE_ID] = step[Z.DEFAULT_NODE_ID]
        edit(step, body, other)
        two_more_passes()
        before = x.getValue()
        two_more_passes()
        seen["x moved"] = x.getValue() != before
        seen["y moved"] = y.getValue() > 0
        MainData.isRunningZANProgram = False

    run = play([body], {"x": 0, "y": 0, "passes": 0}, before_end=host)
    assert run.errors == []
    assert seen == {"x moved": False,
                    "y moved": edit in (edit_children, edit_children_in_place)}
