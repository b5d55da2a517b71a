import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST = ROOT / "host" / "reference" / "run_host.py"
EXAMPLES = ROOT / "host" / "reference" / "examples"


@pytest.mark.parametrize("example, shown", [
    (None, '{"varName": "note", "value": "count reached 3"}'),
    ("02_tcp_echo.json", '{"varName": "echoes", "value": 3}'),
    ("03_arrays_and_events.json", '{"varName": "levels", "value": [0, 3, 4, 0]}'),
])
def test_examples_run_to_their_end(example, shown):
    args = [sys.executable, str(HOST), "--period", "0.05", "--timeout", "20",
            "--install", str(ROOT / os.environ.get("QOR_INSTALL", "install"))]
    if example:
        args.insert(2, str(EXAMPLES / example))
    out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    assert out.rstrip().endswith("program ended")
    assert shown in out
    assert "stopping after" not in out
