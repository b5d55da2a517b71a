"""The device example runs to its end on the reference host, which starts
the simulated devices the program's variables ask for."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_device_example_drives_every_simulated_device():
    args = [sys.executable, str(ROOT / "host" / "reference" / "run_host.py"),
            str(ROOT / "host" / "reference" / "examples" / "04_devices.json"),
            "--period", "0.05", "--timeout", "30",
            "--install", str(ROOT / os.environ.get("QOR_INSTALL", "install"))]
    out = subprocess.run(args, capture_output=True, text=True, timeout=90).stdout
    lines = out.splitlines()
    assert lines[-1] == "program ended" and "stopping after" not in out
    assert '{"varName": "done", "value": 1}' in out
    assert '{"varName": "state", "value": 0}' in out  # the ready code
    gripper = next(line for line in lines if line.startswith("gripper bus received: "))
    assert gripper.replace(" | ", " ").endswith(
        "09 06 03 E8 00 01 C9 32 01 06 01 03 00 00 78 36 01 06 01 03 03 E8 78 88")
    assert "robot controller commands done: [7]" in lines
    assert "order display received: $A127%" in lines
    assert "coffee machine received: 0D 07 84 0F 02 57 F1 | 0D 0F 83 F0 0F 01 01 01 00 78 02 " \
           "00 28 00 00 | 0D 05 75 F0 C4 D5" in lines
