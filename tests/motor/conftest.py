"""Motor link tests: a fresh simulated board set per test, the host log split
by call (print / Log), and links on board 1."""

import gc
import threading

import pytest

from Qor.hulutils.log import HulLog
from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as motion
from Qor.variable.stepperLink import StepperLink

from motor_kit import connected
DEFAULT_WAIT = StepperLink.servoWaitTimeout


@pytest.fixture(autouse=True)
def sim():
    """The simulated boards, faults and call record, fresh for each test."""
    motion.sim.reset()
    yield motion.sim
    gc.collect()  # links left by the test end against this test's boards
    motion.sim.reset()
    StepperLink.servoWaitTimeout = DEFAULT_WAIT


@pytest.fixture
def lines(monkeypatch):
    """The host log as [(call, text)], call "print" or "Log"."""
    got = []
    monkeypatch.setattr(HulLog, "print", classmethod(lambda cls, v: got.append(("print", v))))
    monkeypatch.setattr(HulLog, "Log", classmethod(lambda cls, v: got.append(("Log", v))))
    return got


@pytest.fixture
def events():
    """A link event callback that records its calls."""
    got = []

    def callback(event_id, link):
        got.append((event_id, link))

    callback.calls = got
    return callback


@pytest.fixture
def link(sim, lines):
    """A link connected to board 1 (servo off); calls and log start empty."""
    made = connected(sim)
    lines.clear()
    yield made
    del made
    gc.collect()


@pytest.fixture
def moving_link(sim, lines):
    """A link connected to board 1 with its servo on."""
    made = connected(sim, servo=True)
    lines.clear()
    yield made
    del made
    gc.collect()


@pytest.fixture
def blocked(sim):
    """blocked(name) makes the next call of `name` wait inside the library
    until released; returns (entered, release) events."""
    made = []

    def block(name):
        entered, release = threading.Event(), threading.Event()

        def hook(*args):
            if not entered.is_set():
                entered.set()
                assert release.wait(5)

        sim.hook(name, hook)
        made.append(release)
        return entered, release

    yield block
    for release in made:
        release.set()
