"""The collector may meet an instance of a new Python subclass of one of our
classes before its layout exists; it must not crash."""

import gc

from Qor.variable.valueCell import ValueCell
from Qor.data.mailSlip import MailSlip


def test_first_instances_of_new_subclasses_under_constant_collection():
    old = gc.get_threshold()
    gc.set_threshold(1, 1, 1)
    try:
        for base, args in ((ValueCell, (1,)), (MailSlip, ("x",))):
            for _ in range(20):
                sub = type("Sub", (base,), {})
                obj = sub(*args)
                assert isinstance(obj, base)
    finally:
        gc.set_threshold(*old)
