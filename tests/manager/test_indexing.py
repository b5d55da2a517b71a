"""Tree indexing: largest id, depth list and IF-chain list of each tree, as
the progress lines show them."""

import pytest

from conductor_kit import END_LINE, PROGRESS, Z, event, node, program


@pytest.mark.parametrize("tree,max_id,depths,chain", [
    ([node(0)], 0, [0], [False]),
    ([node(0, children=[])], 0, [0], [False]),
    # ids with gaps: no element for 2..4, the chain follows the depths only
    ([node(0, children=[node(5)]), node(1)], 5, [0, 0, -1, -1, -1, 1], [False, False]),
    # the first visit of an id wins, even at a greater depth
    ([node(0, children=[node(1, children=[node(2)])]), node(2)], 2, [0, 1, 2],
     [False, False, False]),
    # disabled and placeholder nodes are indexed like any other
    ([node(1, enable=False, children=[node(0, "Empty")])], 1, [1, 0], [False, False]),
])
def test_program_tree_lines(play, log, tree, max_id, depths, chain):
    play(program(prog=tree))
    assert log[:5] == [PROGRESS[0] + str(max_id), PROGRESS[1] + str(depths),
                       PROGRESS[2] + str(chain), PROGRESS[3] + "[False]",
                       PROGRESS[4] + "[False]"]
    assert log[-1] == END_LINE


def test_event_and_function_trees_lines(play, log):
    play(program(events=[event(0, cmd="Empty", children=[node(1, children=[node(3)])])],
                 funcs=[node(2, children=[node(0)])]))
    assert log[3:5] == [PROGRESS[3] + "[False, False, False]", PROGRESS[4] + "[False, False]"]


NO_ID = {Z.DEFAULT_CHILD_NODE_LIST: [node(4)]}


@pytest.mark.parametrize("args,result", [
    (([],), -1),
    (([], 7), 7),
    (([node(3)], 5), 5),
    (([node(0), NO_ID],), 4),  # a node without an id: its children still count
    (([node(2, children=[node(9)])], 3), 9),
])
def test_largest_id(fc, args, result):
    assert fc._FlowConductor__getMaxNodeId(*args) == result


@pytest.mark.parametrize("args,named", [
    (((), True), "nodeDataList"),  # the first failing argument is named
    (([], True), "startNodeId"),
    (([], None), "startNodeId"),
])
def test_largest_id_argument_kinds(fc, args, named):
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        fc._FlowConductor__getMaxNodeId(*args)
