"""Test set-up: the installed modules and the host stand-in on sys.path."""

import gc
import os
import sys
import pathlib
import socket

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INSTALL = ROOT / os.environ.get("QOR_INSTALL", "install")
HOST = ROOT / "host"

for p in (str(HOST), str(INSTALL)):
    if p not in sys.path:
        sys.path.insert(0, p)

from Qor.data.mainData import MainData  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402

HulLog.echo = False


@pytest.fixture(autouse=True)
def host_state():
    """Every test starts with the flags cleared and an empty log; objects
    left in reference cycles by earlier tests end first, so their end lines
    never land in this test's log."""
    gc.collect()
    MainData.isRunningZANProgram = False
    MainData.isPausedZANProgram = False
    MainData.isTerminatedFOBProcess = False
    HulLog.clear()
    yield
    MainData.isRunningZANProgram = False
    MainData.isPausedZANProgram = False


@pytest.fixture
def log():
    """The host log's lines (a live list)."""
    return HulLog.lines


@pytest.fixture
def running():
    MainData.isRunningZANProgram = True
    yield
    MainData.isRunningZANProgram = False


@pytest.fixture
def free_port():
    """A port on 127.0.0.1 where nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
