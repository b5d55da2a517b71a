"""The order relay bridge on a recording relay that keeps a real order list."""

import pytest

import Qor.manager.TillRelay as relay_module
from doubles import FakeRelay

NONE, MAKE, PICKUP = -1, 0, 9
NO_ORDER = (-1, -1, [-1])


@pytest.fixture
def relay(dc, monkeypatch):
    monkeypatch.setattr(relay_module, "TillRelay", FakeRelay)
    FakeRelay.made = []
    dc.runOXACommunication(3, 4)
    return FakeRelay.made[-1]


def test_run_creates_and_starts_a_relay(dc, relay):
    assert relay.calls == [("start", 3, 4)]
    assert dc._DeviceCaller__tillRelay is relay


def test_run_again_stops_the_replaced_relay(dc, relay):
    relay.add(1, 1, 5)
    dc.runOXACommunication(5, 6)
    fresh = FakeRelay.made[-1]
    assert relay.calls == [("start", 3, 4), ("stop",)]
    assert fresh.calls == [("start", 5, 6)]
    assert dc.getOXAOrder() == NO_ORDER  # the new relay has no cups


def test_wrong_kind_keeps_the_earlier_relay(dc, relay):
    with pytest.raises(TypeError, match="'storeId'"):
        dc.runOXACommunication("1", 2)
    assert dc._DeviceCaller__tillRelay is relay and relay.calls == [("start", 3, 4)]


def test_orders_are_taken_smallest_id_first(dc, relay, log):
    relay.add(12, 112, 1)
    relay.add(7, 107, 4, 4, 6)
    assert dc.getOXAOrder() == (7, 107, [4, 4, 6])
    assert relay.states(7) == [MAKE] * 3
    assert dc.getOXAOrder() == (12, 112, [1])
    assert dc.getOXAOrder() == NO_ORDER
    assert log == ["getOXAOrder : 7, 107, [4, 4, 6]", "getOXAOrder : 12, 112, [1]"]


def test_no_waiting_order(dc, relay, log):
    first, second = dc.getOXAOrder(), dc.getOXAOrder()
    assert first == NO_ORDER and first[2] is not second[2]
    assert log == []


def test_order_done(dc, relay, capsys):
    relay.add(7, 107, 4, 6)
    dc.setOXAOrderMakeDone(7)
    assert relay.states(7) == [PICKUP] * 2
    assert dc.getOXAOrder() == NO_ORDER
    dc.setOXAOrderMakeDone(99)
    assert "No OrderItems found with OrderId 99." in capsys.readouterr().out


def test_print_operations(dc, relay):
    dc.sendPrintData(7, 1001)
    assert dc.getPrintState() == ""
    dc.sendPrintStart(7)
    assert dc.getPrintState() is None
    assert relay.calls[1:] == [("printData", 7, 1001), ("printStart", 7)]


@pytest.mark.parametrize("op, args", [("getOXAOrder", ()), ("setOXAOrderMakeDone", (1,)),
                                      ("sendPrintData", (1, 2)), ("sendPrintStart", (1,)),
                                      ("getPrintState", ())])
def test_no_relay_yet(dc, log, op, args):
    with pytest.raises(AttributeError, match="_DeviceCaller__tillRelay"):
        getattr(dc, op)(*args)
    assert log == []


def test_relay_that_cannot_be_made_leaves_the_earlier_one_running(dc, relay, monkeypatch):
    def refuse():
        raise RuntimeError("no relay")

    monkeypatch.setattr(relay_module, "TillRelay", refuse)
    with pytest.raises(RuntimeError, match="no relay"):
        dc.runOXACommunication(5, 6)
    assert dc._DeviceCaller__tillRelay is relay and relay.calls == [("start", 3, 4)]
