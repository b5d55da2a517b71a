import pytest

from engine_kit import INPUT, VAR, array_cond, assign, cond, else_, if_

VARIABLES = {"res": None, "five": 5, "one": 1, "none": None, "two": 2, "text": "abc",
             "l": [10, 20, 30], "l2": [0, 20, 30, 40], "i": 1, "short": [1, 2]}


def outcome(play, c):
    run = play([if_([assign("res", True)], **c), else_([assign("res", False)])], VARIABLES)
    if run.errors:
        return type(run.errors[0])
    return run.value("res")


@pytest.mark.parametrize("c, expected", [
    (cond("five", "==", "5"), False),
    (cond("five", "!=", "5"), True),
    (cond("five", ">", "5"), TypeError),
    (cond("one", "==", 1.0), True),
    (cond("one", "==", True), True),
    (cond("one", "  >=  ", 1), True),
    (cond("one", "\x1c==\t", 1), True),
    (cond("none", "==", 7, right_kind="neither"), True),
    (cond("one", "==", 7, right_kind="neither"), False),
    (cond("one", "!=", 7, right_kind="neither"), True),
    (cond("one", "<", 7, right_kind="neither"), TypeError),
    (cond("five", ">", "two", right_kind=VAR), True),
    (cond("five", "<=", "two", right_kind=VAR), False),
    (cond("text", "<", "abd"), True),
    (cond("short", "<", [1, 3]), True),
    (cond("five", "=~", 5), False),
    (cond("five", None, 5), TypeError),
    (cond("five", "==", 5, right_kind=3), TypeError),
    (cond("missing", "==", 5), KeyError),
    (cond("five", "==", 5, left_type=None), TypeError),
    # a lower-case "array" keeps the scalar form: a list against a text
    (cond("l", "==", "[10, 20, 30]", left_type="array"), False),
], ids=repr)
def test_scalar_conditions(play, c, expected):
    assert outcome(play, c) == expected


@pytest.mark.parametrize("c, expected", [
    (array_cond("l", "==", "[20, 30]", start=1, length=2), True),
    (array_cond("l", ">", "20", start=1, length=2), True),
    (array_cond("l", "<", "20", start=1, length=2), False),
    (array_cond("l", "==", "[]", start=-2, length=2), True),
    (array_cond("l", "==", "[]", start=5, length=2), True),
    (array_cond("l", "==", "[]", start=0, length=0), True),
    (array_cond("l", ">=", "ignored", right_kind="neither", length=2), True),
    (array_cond("l", "<", "ignored", right_kind="neither", length=2), False),
    (array_cond("l", ">", "ignored", right_kind="neither", length=2), True),
    (array_cond("l", "==", "l2", right_kind=VAR, start=1, length=2, right_start=1), True),
    (array_cond("l", "==", "l2", right_kind=VAR, start=1, length=2, right_start=3), False),
    (array_cond("l", "==", "[20]", start="i", start_kind=VAR), True),
    (array_cond("l", "=~", "[10]"), False),
    (array_cond("l", "==", " [ 10 , [2] ] ", length=2), False),
    (array_cond("text", "==", "[]"), TypeError),
    (array_cond("l", None, "[10]"), TypeError),
    (array_cond("l", "==", "[10]", start=1.0), TypeError),
    (array_cond("l", "==", "[10]", length="2"), TypeError),
], ids=repr)
def test_array_conditions(play, c, expected):
    assert outcome(play, c) == expected


BAD = "malformed"


@pytest.mark.parametrize("literal, value", [
    ("['a', \"b\"]", ["a", "b"]),
    ("[True, False, None]", [True, False, None]),
    ("[-1.5e1, +2, .5, 3.]", [-15.0, 2, 0.5, 3.0]),
    ("[- 1, + 2.5]", [-1, 2.5]),
    ("[[1, 2], []]", [[1, 2], []]),
    ("[1, 2,]", [1, 2]),
    ("12345678901234567890123", [12345678901234567890123]),
    ("'it''s'", BAD),
    ("__import__('os').getpid()", BAD),
    ("[1 2]", BAD),
    ("[1, 2", BAD),
    ("Truex", BAD),
    ("", BAD),
], ids=repr)
def test_array_literal_is_read_as_data(play, literal, value):
    """The given right side is a literal (never evaluated): it equals the
    variable holding the same list, or fails with a value error."""
    expected = value if isinstance(value, list) else [value]
    if value is BAD:
        expected = [0]
    run = play([if_([assign("res", True)], **array_cond("v", "==", literal,
                                                      length=len(expected))),
                else_([assign("res", False)])], {"res": None, "v": expected})
    if value is BAD:
        assert [type(e) for e in run.errors] == [ValueError]
        assert "malformed literal" in str(run.errors[0])
    else:
        assert run.errors == []
        assert run.value("res") is True
