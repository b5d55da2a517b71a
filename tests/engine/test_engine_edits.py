"""Changes the host makes to the nodes of a running program are read at the
node's next visit (the engine keeps nothing of a node that outlives a change)."""

import threading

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
    body[Z.DEFAULT_CHILD_NODE_LIST] = [other]


def edit_children_in_place(step, body, other):
    body[Z.DEFAULT_CHILD_NODE_LIST][0] = other


@pytest.mark.parametrize("edit", [edit_disable, edit_command, edit_children,
                                  edit_children_in_place])
def test_nodes_edited_while_running_are_read_anew(play, cells, edit):
    step = assign("x", 1, op="+")
    other = assign("y", 1, op="+")
    body = loop([step], kind=LoopType.ALWAYS)
    seen = {}

    def host(fc):
        x, y = cells[0], cells[1]
        kit.wait_until(lambda: x.getValue() > 1000)
        other[Z.DEFAULT_NODE_ID] = step[Z.DEFAULT_NODE_ID]
        edit(step, body, other)
        threading.Event().wait(0.05)  # the engine is past the change
        before = x.getValue()
        threading.Event().wait(0.05)
        seen["x moved"] = x.getValue() != before
        kit.wait_until(lambda: y.getValue() > 1000 if edit in (edit_children,
                                                            edit_children_in_place)
                       else True)
        MainData.isRunningZANProgram = False

    run = play([body], {"x": 0, "y": 0}, before_end=host)
    assert run.errors == [] and seen == {"x moved": False}
