"""Records that hold Python objects take part in garbage collection: a record
whose held object refers back to it is collected."""
import gc
import os
import subprocess
import sys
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


CHILD = """
import gc
import sys
from Qor.data.mailSlip import MailSlip
from Qor.data.routineSpec import RoutineSpec
from Qor.data.tabBook import OrderHandler, OrderItem
from Qor.data.topicSieve import TopicSieve
from Qor.variable.valueCell import ValueCell


class CollectingOut:  # a collection while a cell writes its deletion line
    def write(self, text):
        gc.collect(0)


real, sys.stdout = sys.stdout, CollectingOut()
for i in range(5):
    ValueCell([i])
sys.stdout = real
gc.set_threshold(1)  # a collection at (nearly) every allocation
for cls, args in [(ValueCell, (1,)), (MailSlip, ()), (TopicSieve, ("k", 1)),
                  (RoutineSpec, ("f", [], [])), (OrderItem, (1, 1, 1, "p", "t")),
                  (OrderHandler, ())]:
    for _ in range(20):
        type("Sub", (cls,), {})(*args)  # the first instance of a new class
print("done")
"""


def test_collection_while_an_instance_is_made_or_destroyed():
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                           timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0 and child.stdout.endswith("done\n"), child.stderr
