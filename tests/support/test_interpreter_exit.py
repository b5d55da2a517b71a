"""Child interpreters that exit while our threads sleep, spin and block."""

import os
import pathlib
import subprocess
import sys

import pytest

INSTALL = pathlib.Path(__file__).resolve().parents[2] / os.environ.get("QOR_INSTALL", "install")

CHILD = r"""
import sys, time
sys.path.insert(0, {probe!r})
import supportProbe
supportProbe.spawn(2, True)
time.sleep({delay})
{ending}
"""


@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)", "raise SystemExit"])
def test_exit_while_daemon_threads_run(ending):
    for i in range(12):
        code = CHILD.format(probe=str(INSTALL / "_test"), delay=0.002 * (i % 6), ending=ending)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert "Fatal" not in r.stderr and "terminate" not in r.stderr


def test_nogil_helpers():
    sys.path.insert(0, str(INSTALL / "_test"))
    import supportProbe

    assert supportProbe.nogilValue(21) == 42
    with pytest.raises(RuntimeError, match="inside"):
        supportProbe.nogilThrows()
    with pytest.raises(SystemExit):
        supportProbe.raiseExit()
