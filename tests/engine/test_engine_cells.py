"""The engine with the real value cells (the other engine tests use a Python
subclass, which the engine calls through its methods): the direct calls into
the cells give the methods' results and errors, and a class or constant the
host changes is honoured."""

import sys
import types

import pytest

from engine_kit import INPUT, VAR, array_cond, assign, cond, else_, if_, loop
from Qor.const.mathOperatorType import MathOperatorType
import Qor.variable.valueCell as cell_module

ARRAY = dict(var_type="Int Array", ASSIGN_VAR_ARR_START_INDEX_TYPE=INPUT)


@pytest.fixture
def real_cells(cells, monkeypatch):
    """Variables are real ValueCell objects (recorded in `cells`)."""

    def make(value, name=None):
        cell = cell_module.ValueCell(value, name)
        cells.append(cell)
        return cell

    module = types.ModuleType("Qor.variable.valueCell")
    module.ValueCell = make
    module._cellApi = cell_module._cellApi
    monkeypatch.setitem(sys.modules, "Qor.variable.valueCell", module)
    return cells


def var_op(op):
    return assign("x", op=op, kind=VAR, ASSIGN_READ_VAR_NAME="y")


@pytest.mark.parametrize("prog, variables, expected", [
    ([assign("x", 3, op="+"), assign("x", 1, op="-"), assign("x", 4, op="*"),
      assign("x", 16, op="/"), assign("x", 0.375, op="%")], {"x": 5}, 0.25),
    ([var_op("+"), var_op("-"), var_op("*"), var_op("/"), var_op("%")], {"x": 7, "y": 2}, 1.0),
    ([assign("x", -7, op="+"), assign("x", 3, op="%")], {"x": 0}, 2),
    ([assign("x", "ab", op="+")], {"x": [1]}, [1, "a", "b"]),
    ([assign("x", 1, op="?")], {"x": 4}, 4),
    ([assign("x", kind=VAR, ASSIGN_READ_VAR_NAME="y")], {"x": 0, "y": "v"}, "v"),
    ([assign("x", [7, 8], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_VALUE=-1)], {"x": [1, 2, 3]},
     [1, 2, 7, 8, 3]),
    ([loop([assign("x", 2, op="*")], count=10)], {"x": 1}, 1024),
    ([loop([if_([assign("x", 1, op="+")], **cond("x", "<", 3)),
            else_([assign("x", 10, op="+")])], count=4)], {"x": 0}, 13),
    ([if_([assign("x", 1)], **array_cond("y", "==", "[2, 3]", start=1, length=2))],
     {"x": 0, "y": [1, 2, 3]}, 1),
])
def test_assignments_with_real_cells(real_cells, play, prog, variables, expected):
    run = play(prog, variables)
    assert run.errors == []
    assert run.value("x") == expected and type(run.value("x")) is type(expected)


@pytest.mark.parametrize("prog, value, error, text", [
    ([assign("x", 0, op="/")], 4, ZeroDivisionError, ""),
    ([assign("x", "a", op="+")], 4, TypeError, "unsupported operand"),
    ([assign("x", [1], **ARRAY, ASSIGN_VAR_ARR_START_INDEX_VALUE=0)], "ab", TypeError,
     "Expected list, got str"),
])
def test_cell_errors_end_the_thread_and_keep_the_value(real_cells, play, prog, value, error,
                                                       text):
    run = play(prog, {"x": value})
    assert [type(e) for e in run.errors] == [error] and text in str(run.errors[0])
    assert run.value("x") == value


def test_patched_cell_methods_are_called(real_cells, play):
    calls = []
    cls = cell_module.ValueCell
    with pytest.MonkeyPatch.context() as patch:
        for name in ("mathOperate", "setValue"):
            original = getattr(cls, name)

            def patched(self, *args, _original=original, _name=name):
                calls.append(_name)
                return _original(self, *args)

            patch.setattr(cls, name, patched)
        run = play([assign("x", 2, op="+"), assign("x", 5)], {"x": 1})
        assert run.errors == [] and calls == ["mathOperate", "setValue"]
        assert run.value("x") == 5
    # the module's own methods again: the direct calls come back
    calls.clear()
    real_cells.clear()
    run = play([assign("x", 2, op="+")], {"x": 1})
    assert calls == [] and run.value("x") == 3


def test_operator_members_changed_by_the_host_are_read(real_cells, play, monkeypatch):
    run = play([assign("x", 2, op="+")], {"x": 1})
    assert run.value("x") == 3
    monkeypatch.setattr(MathOperatorType, "PLUS", "add")
    real_cells.clear()
    run = play([assign("x", 2, op="+"), assign("x", 5, op="add")], {"x": 1})
    assert run.value("x") == 6
