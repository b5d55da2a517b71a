import pytest

from Qor.data.mailSlip import MailSlip


def test_defaults_and_fresh_data():
    a, b = MailSlip(), MailSlip(MailSlip.CLOSED_ZAN_SERVER)
    assert a.getId() == "" and a.getData() == {}
    assert b.getId() == "CLOSED_ZAN_SERVER"
    b.getData()["k"] = 1
    assert a.getData() == {} and MailSlip().getData() == {}


def test_constants_equal_their_names():
    for name in ("RECEIVE_ZAN_DATA", "CLOSED_ZAN_SERVER", "ERR_COMM_VAR_CONNECTION"):
        assert getattr(MailSlip, name) == name


@pytest.mark.parametrize("args,kwargs,named", [
    (("x", [1]), {}, "data"),
    (("x", "t"), {}, "data"),
    (("x", None), {}, "data"),
    ((1,), {}, "id"),
    ((None,), {}, "id"),
    ((1, None), {}, "id"),
    ((), {"id": "x", "data": None}, "data"),
])
def test_kind_errors(args, kwargs, named):
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        MailSlip(*args, **kwargs)


def test_data_is_shared_not_copied():
    d = {"a": 1}
    s = MailSlip(MailSlip.RECEIVE_ZAN_DATA, d)
    d["b"] = 2
    assert s.getData() is d
    s.setId("other")
    assert s.getId() == "other"
    with pytest.raises(TypeError, match="Argument 'data'"):
        s.setData([])
    assert s.getData() is d
