"""Records that hold Python objects take part in garbage collection: a record
whose held object refers back to it is collected."""
import gc
import weakref

import pytest

from Qor.data.mailSlip import MailSlip
from Qor.data.routineSpec import RoutineSpec
from Qor.data.tabBook import OrderHandler, OrderItem
from Qor.data.topicSieve import TopicSieve
from Qor.variable.valueCell import ValueCell


def slip():
    s = MailSlip("x", {})
    s.getData()["self"] = s
    return s


def sieve():
    box = []
    t = TopicSieve("k", box)
    box.append(t)
    return t


def cell():
    c = ValueCell(None, None)
    c.setValue([c])
    c.name = c
    return c


def routine():
    r = RoutineSpec("f", [], [])
    r.addParamData(r)
    r.getReturnDataList().append(r)
    return r


def handler():
    h = OrderHandler()
    h.addOrderItem(1, 1, 1, "p", "t")
    h.getOrderItemById(1).orderPhoneInfo = h
    return h


def item():
    c = OrderItem(1, 1, 1, "p", "t")
    c.mbrushPrintType = [c]
    return c


@pytest.mark.parametrize("make", [slip, sieve, cell, routine, handler, item])
def test_self_referring_record_is_collected(make, capsys):
    gc.collect()
    ref = weakref.ref(make())
    assert ref() is not None  # kept alive by its own cycle only
    gc.collect()
    assert ref() is None
    if make is cell:
        assert capsys.readouterr().out == "ValueCell instance is deleted.\n"
