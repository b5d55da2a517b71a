"""Spin loops that hold the GIL see a thread waiting for it."""

import os
import pathlib
import sys
import threading

INSTALL = pathlib.Path(__file__).resolve().parents[2] / os.environ.get("QOR_INSTALL", "install")


def test_spin_loop_sees_a_waiting_thread():
    sys.path.insert(0, str(INSTALL / "_test"))
    import supportProbe

    stop, passes = threading.Event(), []

    def busy():  # wants the GIL all the time
        while not stop.is_set():
            passes.append(1)
            del passes[:]

    t = threading.Thread(target=busy, daemon=True)
    t.start()
    try:
        assert supportProbe.spinUntilGilWanted(5.0)
    finally:
        stop.set()
        t.join(5)
    assert not t.is_alive()
