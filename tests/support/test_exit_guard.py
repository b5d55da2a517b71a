"""Interpreter exit never unwinds a frame of ours: every module's C++ frames
unwind through the exit guard, and threads inside our frames when the
interpreter exits are parked, not unwound."""

import os
import pathlib
import subprocess
import sys

import pytest

INSTALL = pathlib.Path(__file__).resolve().parents[2] / os.environ.get("QOR_INSTALL", "install")
MODULES = sorted(p for p in INSTALL.rglob("*.so"))
PERSONALITY = "__gxx_personality_v0"


def test_every_module_unwinds_through_the_exit_guard():
    """A module's unwind tables name the C++ runtime's personality routine
    through a data word relocated against it (R_X86_64_64); behind the
    guard they name the guard, and the only reference left to the runtime's
    routine is the guard's own call to it."""
    assert len(MODULES) >= 18, MODULES  # every module and the probe
    for module in MODULES:
        out = subprocess.run(["readelf", "-rW", str(module)], capture_output=True,
                             text=True, check=True).stdout
        kinds = {line.split()[2] for line in out.splitlines() if PERSONALITY in line}
        assert kinds == {"R_X86_64_JUMP_SLOT"}, (module.name, kinds)


# Daemon threads inside our frames, running Python code that holds and hands
# over the GIL, when the interpreter exits: the interpreter ends each one as it
# asks for the GIL back.  An unwound frame would drop Python references
# without the GIL (a crash) or, where it may not throw, end the process.
CALLER = r"""
import sys, threading, time
sys.path.insert(0, {probe!r})
import supportProbe
inside = threading.Semaphore(0)
def busy():
    inside.release()
    while True:
        pass
for _ in range(3):
    threading.Thread(target=supportProbe.{call}, args=(busy,), daemon=True).start()
for _ in range(3):
    inside.acquire()
time.sleep({delay})
{ending}
"""


@pytest.mark.parametrize("call", ["callHolding", "callHoldingNoexcept"])
@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)"])
def test_exit_never_unwinds_our_frames(call, ending):
    for i in range(6):
        code = CALLER.format(probe=str(INSTALL / "_test"), call=call, delay=0.003 * i,
                             ending=ending)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=30)
        assert (r.returncode, r.stderr) == (0, "")


# A first import waits on the interpreter's import lock, which a daemon thread
# may still be waiting on when the interpreter exits and frees it: loading a
# module loads the host modules its threads read.
LOADS = r"""
import sys
sys.path[:0] = [{host!r}, {install!r}]
import Qor.{module}
missing = [m for m in ("data.mainData", "hulutils.log", "const.event")
           if "Qor." + m not in sys.modules]
assert not missing, missing
"""


@pytest.mark.parametrize("module", ["variable.radioLink", "variable.socketLink",
                                    "variable.brokerLink", "manager.panelServer",
                                    "manager.TillRelay", "data.tabBook"])
def test_loading_a_module_loads_the_host_modules_its_threads_read(module):
    code = LOADS.format(host=str(INSTALL.parent / "host"), install=str(INSTALL), module=module)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
