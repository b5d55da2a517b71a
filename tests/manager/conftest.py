import queue
import sys
import threading

import pytest

import conductor_kit as kit
from Qor.manager.flowConductor import FlowConductor
from Qor.data.mainData import MainData


class StubDeviceCaller:
    """A system function manager with an empty catalogue."""

    def getSysFuncList(self):
        return []


@pytest.fixture
def mq():
    return queue.Queue()


@pytest.fixture
def fc(mq):
    conductor = FlowConductor(mq, StubDeviceCaller())
    yield conductor
    conductor._FlowConductor__createUserVars([])  # a table a test left ends here


@pytest.fixture
def thread_errors():
    """Errors that end threads during `play` (pytest puts its own hook in
    place for the test's call, so `play` installs this one inside it)."""
    return kit.Excepthook()


@pytest.fixture
def settle():
    """Waits until every thread started during the test has ended (clearing
    the running flag first when asked)."""
    baseline = set(threading.enumerate())

    def ended():  # program and event threads are not daemon threads
        return {t for t in threading.enumerate() if not t.daemon} <= baseline

    def wait(stop=False, timeout=5.0):
        if stop:
            MainData.isRunningZANProgram = False
        kit.wait_until(ended, timeout)

    yield wait
    MainData.isRunningZANProgram = False
    kit.wait_until(ended, 5.0)


@pytest.fixture
def fakes(monkeypatch):
    """Recording stand-ins for all six link modules: {module name: class}."""
    classes = {}
    for name in kit.LINKS:
        module, cls = kit.fake_link_module(name)
        monkeypatch.setitem(sys.modules, f"Qor.variable.{name}", module)
        classes[name] = cls
    return classes


@pytest.fixture
def play(fc, settle, thread_errors):
    """Plays a document and waits until its threads have ended."""

    def run(doc, stop=False):
        with thread_errors.installed():
            fc.playProgram(doc)
            settle(stop=stop)

    return run


@pytest.fixture
def hold(monkeypatch):
    """hold(prefix): the thread that writes a log line starting with prefix
    waits there until the returned event is set (at the latest after 5 s)."""
    gate = threading.Event()
    write = kit.HulLog.print.__func__

    def install(prefix):
        def held_print(cls, value):
            write(cls, value)
            if str(value).startswith(prefix):
                gate.wait(5)

        monkeypatch.setattr(kit.HulLog, "print", classmethod(held_print))
        return gate

    yield install
    gate.set()
