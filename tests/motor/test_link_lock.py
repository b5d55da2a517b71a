"""StepperLink's per-link re-entrant lock: one library call at a time per
link, waiting without the GIL, links independent of each other."""

import os
import pathlib
import subprocess
import sys
import threading

from motor_kit import connected

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A thread holding the lock waits inside the library for the main thread;
# a second thread waits for the lock meanwhile.  Run apart: a waiter that
# kept the GIL would stop the main thread for good.
WAITER_KEEPS_NO_GIL = r"""
import sys, threading, time
from Qor.hulutils.log import HulLog
HulLog.echo = False
from Qor.variable.include_x64 import FAS_EziMOTIONPlusE as m
from Qor.variable.stepperLink import StepperLink

link = StepperLink(None)
assert link.connect("192.0.2.10", 1)
entered, release = threading.Event(), threading.Event()
m.sim.hook("FAS_MoveStop", lambda *a: (entered.set(), release.wait(10)))
holder = threading.Thread(target=link.moveStop)
holder.start()
assert entered.wait(5)
got = []
waiter = threading.Thread(target=lambda: got.append(link.getActualPos()))
waiter.start()
spins = 0
deadline = time.monotonic() + 0.3
while time.monotonic() < deadline:  # Python keeps running while the waiter waits
    spins += 1
assert spins > 1000 and waiter.is_alive() and not got
release.set()
holder.join(5); waiter.join(5)
assert got == [0] and not holder.is_alive()
assert [n for n, _ in m.sim.calls][-2:] == ["FAS_MoveStop", "FAS_GetActualPos"]
print("ok")
"""


def test_waiting_for_the_lock_leaves_the_gil_to_the_holder():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / os.environ.get("QOR_INSTALL", "install")), str(ROOT / "host")]))
    done = subprocess.run([sys.executable, "-c", WAITER_KEEPS_NO_GIL], env=env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_servo_wait_keeps_the_lock_and_other_links_go_on(sim, lines):
    first, second = connected(sim, 1), connected(sim, 2)
    sim.board(1).servo_delay = 0.1
    started = threading.Event()
    sim.hook("FAS_ServoEnable", lambda *a: started.set(), board=1)
    servo = threading.Thread(target=first.setServoOn)
    servo.start()
    assert started.wait(2)
    assert second.moveStop() is True           # another link: no wait
    assert sim.calls[-1] == ("FAS_MoveStop", (2,))
    assert first.moveStop() is True            # same link: after the wait
    servo.join(2)
    assert lines.index(("print", "Servo ON")) >= 0
    stops = [i for i, c in enumerate(sim.calls) if c == ("FAS_MoveStop", (1,))]
    last_read = max(i for i, c in enumerate(sim.calls) if c == ("FAS_GetAxisStatus", (1,)))
    assert stops[0] > last_read
