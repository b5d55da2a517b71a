"""Host stand-in: the log class.  Each call takes one value."""

import sys
import threading


class HulLog:
    # Lines written so far, for tests and the reference host.
    lines = []
    _lock = threading.Lock()
    echo = True

    @classmethod
    def print(cls, value):
        with cls._lock:
            cls.lines.append(value)
        if cls.echo:
            sys.stderr.write(f"[HulLog] {value}\n")

    @classmethod
    def Log(cls, value):
        with cls._lock:
            cls.lines.append(value)
        if cls.echo:
            sys.stderr.write(f"[HulLog.Log] {value}\n")

    @classmethod
    def clear(cls):
        with cls._lock:
            cls.lines.clear()
