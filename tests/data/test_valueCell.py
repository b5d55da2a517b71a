import math
import threading

import pytest

from Qor.const.mathOperatorType import MathOperatorType
from Qor.variable.valueCell import ValueCell

BIG = 10 ** 400


@pytest.mark.parametrize("start,op,operand,expected", [
    (7, "divide", 2, 3.5),
    (6, "divide", 3, 2.0),
    (BIG, "divide", 10 ** 399, 10.0),
    (-7, "remain", 3, 2),
    (7, "remain", -3, -2),
    (-7.5, "remain", 2, 0.5),
    (True, "plus", True, 2),
    (True, "multiply", True, 1),
    (False, "minus", True, -1),
    (BIG, "plus", 1, BIG + 1),
    (1e308, "multiply", 10, math.inf),
    ("ab", "plus", "cd", "abcd"),
    (b"ab", "plus", b"c", b"abc"),
    (3, "multiply", "ab", "ababab"),
    (2, "multiply", [1], [1, 1]),
    ("ab", "multiply", -1, ""),
    ("a%sb", "remain", 5, "a5b"),
    ("%d%%", "remain", 7, "7%"),
])
def test_arithmetic(start, op, operand, expected):
    cell = ValueCell(start)
    getattr(cell, op)(operand)
    result = cell.getValue()
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("start,op,operand,error", [
    (1, "divide", 0, ZeroDivisionError),
    (1, "remain", 0.0, ZeroDivisionError),
    (1.5, "divide", False, ZeroDivisionError),
    (None, "plus", 1, TypeError),
    (1, "plus", None, TypeError),
    ("t", "plus", 1, TypeError),
    (1, "plus", "t", TypeError),
    ([1], "plus", 1, TypeError),
    ({"a": 1}, "plus", {"b": 2}, TypeError),
    ([1], "minus", [1], TypeError),
    ("ab", "divide", 2, TypeError),
    (1.5, "multiply", "ab", TypeError),
    ([1, 2], "multiply", 1.5, TypeError),
    ([1], "remain", 2, TypeError),
    (BIG, "divide", 1, OverflowError),
    (1.5, "plus", BIG, OverflowError),
])
def test_failure_keeps_value(start, op, operand, error):
    cell = ValueCell(start)
    with pytest.raises(error):
        getattr(cell, op)(operand)
    assert cell.getValue() is start


@pytest.mark.parametrize("operand,expected", [
    ("ab", [1, "a", "b"]),
    ({"k": 1, "j": 2}, [1, "k", "j"]),
    (b"\x00\xff", [1, 0, 255]),
    ([2, [3]], [1, 2, [3]]),
])
def test_plus_extends_the_same_list(operand, expected):
    lst = [1]
    cell = ValueCell(lst)
    cell.plus(operand)
    assert cell.getValue() is lst and lst == expected


def test_list_in_place_and_shared():
    shared = [1, 2]
    a, b = ValueCell(None), ValueCell(0)
    a.setValue(shared)
    b.setValue(shared)
    a.plus(a.getValue())  # a variable added to itself
    assert b.getValue() is shared and shared == [1, 2, 1, 2]
    b.multiply(0)
    assert a.getValue() is shared and shared == []


def test_name_and_value_held_as_given():
    value = {"k": [1]}
    cell = ValueCell(value)
    assert cell.name is None and cell.getValue() is value
    assert ValueCell(5, "v").name == "v" and ValueCell(value=5, name=None).getValue() == 5


@pytest.mark.parametrize("member,operand,expected", [
    ("PLUS", 2, 12), ("MINUS", 2, 8), ("MULTIPLY", 2, 20), ("DIVIDE", 4, 2.5), ("REMAIN", 3, 1),
])
def test_math_operate_reads_host_members(member, operand, expected):
    cell = ValueCell(10)
    cell.mathOperate(getattr(MathOperatorType, member), operand)
    assert cell.getValue() == expected


def test_math_operate_member_values_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(MathOperatorType, "PLUS", "add")
    monkeypatch.setattr(MathOperatorType, "MINUS", "add")  # the first equal member is taken
    monkeypatch.delattr(MathOperatorType, "REMAIN")  # members after it are not read
    cell = ValueCell(1)
    cell.mathOperate("add", 1)
    assert cell.getValue() == 2
    monkeypatch.undo()
    cell.mathOperate("no such operator", 5)
    assert cell.getValue() == 2


@pytest.mark.parametrize("op", [1, None, True, b"+"])
def test_math_operate_operator_kind(op):
    cell = ValueCell(1)
    with pytest.raises(TypeError, match="Argument 'operator' has incorrect type"):
        cell.mathOperate(op, 1)
    assert cell.getValue() == 1


@pytest.mark.parametrize("start,end,items,expected", [
    (1, 3, ["x"], "axde"),
    (3, 6, ["x", "y", "z"], "abcxyz"),
    (-2, 1, ["x", "y", "z"], "abcxyzde"),
    (0, 2, None, "abcdecde"),  # None: the stored list itself
    (None, None, ["x"], "x"),
    (True, False, ["x"], "axbcde"),
    (-BIG, BIG, [], ""),
    (7, 10, ["x", "y", "z"], "abcdexyz"),
    (0, 1, "xy", "xybcde"),
    (0, 1, {"x": 1}, "xbcde"),
])
def test_set_list_value(start, end, items, expected):
    lst = list("abcde")
    cell = ValueCell(lst)
    cell.setListValue(start, end, lst if items is None else items)
    assert cell.getValue() is lst and "".join(lst) == expected


@pytest.mark.parametrize("start_value,args,text", [
    ("abc", (1.5, 2, 5), "Expected list, got str"),  # value kind first
    (None, (0, 1, ["x"]), "Expected list, got NoneType"),
    ([1, 2], (1.5, 2, ["x"]), "Expected int, got float"),
    ([1, 2], (0, "1", 5), "Expected int, got str"),  # bounds before items
    ([1, 2], (0, 1, 5), "can only assign an iterable"),
])
def test_set_list_value_errors(start_value, args, text):
    cell = ValueCell(start_value)
    before = list(start_value) if isinstance(start_value, list) else start_value
    with pytest.raises(TypeError, match=text):
        cell.setListValue(*args)
    assert cell.getValue() == before


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_set_list_value_lets_other_errors_through(error):
    class Failing:
        def __iter__(self):
            raise error

    cell = ValueCell(["a"])
    with pytest.raises(error):
        cell.setListValue(1.5, 0, Failing())  # never hidden behind a kind failure
    assert cell.getValue() == ["a"]


def test_destruction_writes_one_line(capsys):
    cell = ValueCell([1])
    del cell
    assert capsys.readouterr().out == "ValueCell instance is deleted.\n"


def test_concurrent_updates_are_not_lost():
    cell, items = ValueCell(0), ValueCell([])

    def work():
        for _ in range(2000):
            cell.plus(1)
            items.plus([0])
            items.setListValue(0, 1, [1])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert cell.getValue() == 8000 and len(items.getValue()) == 8000
