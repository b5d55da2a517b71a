"""The links, the order relay, the device caller and the client link server
take part in garbage collection: an instance that refers back to itself
through what it holds is collected, idle and (where it has a connection of
its own) connected; a collection that meets a half-made instance is safe."""

import gc
import os
import pathlib
import queue
import subprocess
import sys
import threading
import weakref

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "links"))

from mqtt_peer import trusted_broker, wait_until  # noqa: E402
from Qor.manager.deviceCaller import DeviceCaller  # noqa: E402
from Qor.manager.panelServer import PanelServer  # noqa: E402
from Qor.manager.TillRelay import TillRelay  # noqa: E402
from Qor.variable.brokerLink import BrokerLink  # noqa: E402
from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as motion  # noqa: E402
from Qor.variable.radioLink import RadioLink  # noqa: E402
from Qor.variable.stepperLink import StepperLink  # noqa: E402


@pytest.fixture(scope="module")
def broker():
    with trusted_broker() as b:
        yield b


def looped_callback(make):
    """make(callback) with a callback that holds the instance made."""
    box = []
    made = make(lambda *args: box)
    box.append(made)
    return made


def broker_link(broker, connect):
    link = looped_callback(BrokerLink)
    if connect:
        link.connect(broker.host, broker.port, broker.user, broker.password, ["gc/#"])
        assert wait_until(link.isConnected)
    return link


def radio_link(broker, connect):
    link = looped_callback(RadioLink)
    link.name = [link]
    return link


def stepper_link(broker, connect):
    link = looped_callback(lambda cb: StepperLink(cb, 1, None))
    if connect:
        assert link.connect("192.0.2.10", 1)
    link.name = link
    return link


def stepper_link_by_fields(broker, connect):
    link = StepperLink(None)
    if connect:
        assert link.connect("192.0.2.10", 1)
    link.ip_addr, link.EZI_AXISSTATUS = link, link
    return link


def till_relay(broker, connect):
    relay = TillRelay(1)
    relay.controller = relay
    relay.orderHandler = [relay]
    return relay


def device_caller(broker, connect):
    dc = DeviceCaller()
    dc.me = dc
    return dc


def panel_server(broker, connect):
    q = queue.Queue()
    server = PanelServer(q)
    q.put(server)
    return server


MAKERS = [(broker_link, False), (broker_link, True), (radio_link, False), (stepper_link, False),
          (stepper_link, True), (stepper_link_by_fields, True), (till_relay, False),
          (device_caller, False), (panel_server, False)]


@pytest.mark.parametrize("make, connect", MAKERS,
                         ids=[f"{m.__name__}-{'connected' if c else 'idle'}" for m, c in MAKERS])
def test_self_referring_instance_is_collected(broker, make, connect):
    motion.sim.reset()
    before = {t for t in threading.enumerate() if t.name == "BrokerLink"}
    gc.collect()
    made = make(broker, connect)
    ref, key = weakref.ref(made), (type(made), id(made))
    del made
    assert ref() is not None  # kept alive by its own cycle only
    gc.collect()
    # the collector clears weak references to all it finds unreachable, also
    # to what it then fails to free: the instance must be gone for good
    assert ref() is None
    assert key not in {(type(o), id(o)) for o in gc.get_objects()}
    # a network thread of a collected link ends with it
    assert wait_until(lambda: not ({t for t in threading.enumerate()
                                    if t.name == "BrokerLink"} - before), 10)
    motion.sim.reset()


CHILD = """
import gc, queue, sys
from Qor.hulutils.log import HulLog
HulLog.echo = False
from Qor.{module} import {name} as cls
args = {args}
gc.get_referents(cls.__new__(cls))  # never initialised: only the type is seen
gc.set_threshold(1)  # a collection at (nearly) every allocation
for _ in range(10):
    type("Sub", (cls,), {{}})(*args)  # the first instance of a new class
print("done")
"""

HALF_MADE = [("variable.brokerLink", "BrokerLink", "(None,)"),
             ("variable.radioLink", "RadioLink", "(None,)"),
             ("variable.stepperLink", "StepperLink", "(None,)"),
             ("manager.TillRelay", "TillRelay", "(1,)"),
             ("manager.deviceCaller", "DeviceCaller", "()"),
             ("manager.panelServer", "PanelServer", "(queue.Queue(),)")]


@pytest.mark.parametrize("module, name, args", HALF_MADE, ids=[c[1] for c in HALF_MADE])
def test_collection_meets_half_made_instances(module, name, args):
    code = CHILD.format(module=module, name=name, args=args)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60, env=env)
    assert (child.returncode, child.stdout) == (0, "done\n"), child.stderr[-3000:]
