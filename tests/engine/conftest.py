import gc
import pathlib
import queue
import sys
import threading
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent
for extra in (HERE.parent / "manager", HERE.parent.parent / "host" / "reference"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import conductor_kit as kit  # noqa: E402
import engine_kit as ek  # noqa: E402
from recording_caller import RecordingDeviceCaller  # noqa: E402
from Qor.manager.flowConductor import FlowConductor  # noqa: E402
from Qor.variable.valueCell import ValueCell  # noqa: E402
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z  # noqa: E402
from Qor.const.programVarType import ProgramVarType as VT  # noqa: E402
from Qor.data.mainData import MainData  # noqa: E402


class Run:
    """A played program: its manager, device caller, value cells, thread errors."""

    def __init__(self, fc, dc, cells, names, errors):
        self.fc, self.dc, self.errors = fc, dc, errors
        self._cells = dict(zip(names, cells))

    def value(self, name):
        return self._cells[name].getValue()


@pytest.fixture
def thread_errors():
    """Errors that end threads; the hook is put in place by play() itself,
    as pytest installs its own hook for the test's call phase."""
    hook = kit.Excepthook()
    saved = threading.excepthook
    yield hook
    threading.excepthook = saved


@pytest.fixture
def cells(monkeypatch):
    """Every value cell made while the test runs, in creation order."""
    made = []

    class SpyCell(ValueCell):
        def __init__(self, value, name=None):
            super().__init__(value, name)
            made.append(self)

    # The first instance of a new subclass makes the binding library record
    # the type, which allocates; a collection at that moment visits the
    # instance before its layout exists, which the classes' collector
    # support does not guard against yet.  Make that first instance here,
    # with the collector off.
    collecting = gc.isenabled()
    gc.disable()
    try:
        SpyCell.__new__(SpyCell)
    finally:
        if collecting:
            gc.enable()
    module = types.ModuleType("Qor.variable.valueCell")
    module.ValueCell = SpyCell
    monkeypatch.setitem(sys.modules, "Qor.variable.valueCell", module)
    return made


@pytest.fixture
def play(cells, thread_errors):
    """play(prog, variables={name: value} or var nodes, funcs=..., dc=...,
    stop_after=seconds) runs the program to its end and returns a Run."""
    baseline = set(threading.enumerate())
    fcs = []

    def program_threads_ended():
        # the program and event threads are not daemon threads; peers are
        return all(t.daemon for t in set(threading.enumerate()) - baseline)

    def run(prog, variables=(), funcs=None, events=None, dc=None, stop_after=None,
            timeout=10.0, before_end=None):
        if isinstance(variables, dict):
            variables = [kit.value_var(n, v) for n, v in variables.items()]
        threading.excepthook = thread_errors
        dc = dc if dc is not None else RecordingDeviceCaller()
        fc = FlowConductor(queue.Queue(), dc)
        fcs.append(fc)
        doc = kit.program(prog=ek.numbered(prog), funcs=ek.numbered(funcs) if funcs else None,
                          events=ek.numbered(events) if events else None,
                          variables=list(variables))
        fc.playProgram(doc)
        if before_end:
            kit.wait_until(lambda: MainData.isRunningZANProgram is True)
            before_end(fc)
        if stop_after is not None:
            kit.wait_until(lambda: MainData.isRunningZANProgram is True)
            threading.Event().wait(stop_after)
            MainData.isRunningZANProgram = False
        kit.wait_until(program_threads_ended, timeout)
        names = [v[Z.VAR_NAME] for v in variables
                 if v.get(Z.VAR_TYPE) not in LINK_TYPES and v.get(Z.DEFAULT_ENABLE) is not False]
        return Run(fc, dc, cells, names, thread_errors.errors)

    yield run
    MainData.isRunningZANProgram = False
    kit.wait_until(program_threads_ended, 5.0)


LINK_TYPES = {VT.TYPE_TCP_IP, VT.TYPE_MODBUS_TCP, VT.TYPE_MELSEC_PLC, VT.TYPE_MQTT, VT.TYPE_BLE,
              VT.TYPE_FASTECH_MOTOR, "dhgripper", "fr"}


class RecordingLink:
    """A link stand-in: records calls; read() answers from a copy of the
    class's `reads` (then None), write() from `writes` (then True)."""

    made = []
    reads = ()
    writes = ()

    def __init__(self, eventCallback, *args):
        self.calls = []
        self.reads = list(type(self).reads)
        self.writes = list(type(self).writes)
        type(self).made.append(self)

    def connect(self, *args):
        self.calls.append(("connect", args))

    def isConnected(self):
        return True

    def clearReadPacket(self):
        self.calls.append(("clearReadPacket", ()))

    def reWrite(self):
        self.calls.append(("reWrite", ()))

    def read(self, *args):
        self.calls.append(("read", args))
        return self.reads.pop(0) if self.reads else None

    def write(self, *args):
        self.calls.append(("write", args))
        return self.writes.pop(0) if self.writes else True


@pytest.fixture
def links(monkeypatch):
    """Recording stand-ins for the broker, radio and PLC links:
    {module name: class}; each class's `made` lists its links, and its
    `reads`/`writes` script the answers of the links made after."""
    classes = {}
    for module_name, class_name in (("brokerLink", "BrokerLink"), ("radioLink", "RadioLink"),
                                    ("ladderLink", "LadderLink")):
        cls = type(class_name, (RecordingLink,), {"made": []})
        module = types.ModuleType(f"Qor.variable.{module_name}")
        setattr(module, class_name, cls)
        monkeypatch.setitem(sys.modules, f"Qor.variable.{module_name}", module)
        classes[module_name] = cls
    return classes


@pytest.fixture
def modbus_port():
    """A pymodbus Modbus TCP server on 127.0.0.1 (zero-based addresses)."""
    import asyncio
    import logging

    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server.async_io import ModbusTcpServer

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    store = ModbusSlaveContext(**{kind: ModbusSequentialDataBlock(0, [0] * 100)
                                  for kind in ("di", "co", "hr", "ir")}, zero_mode=True)
    loop = asyncio.new_event_loop()
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             address=("127.0.0.1", 0), loop=loop)
    ready = threading.Event()

    def serve():
        asyncio.set_event_loop(loop)
        task = loop.create_task(server.serve_forever())

        async def started():
            await server.serving
            ready.set()

        loop.run_until_complete(started())
        try:
            loop.run_until_complete(task)
        except asyncio.CancelledError:
            pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    assert ready.wait(5)
    yield server.server.sockets[0].getsockname()[1]
    asyncio.run_coroutine_threadsafe(server.shutdown(), loop).result(5)
    thread.join(5)
