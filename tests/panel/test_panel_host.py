"""The reference host serves its status records to the reference client."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "host" / "reference"


def test_reference_client_gets_status_frames_and_the_host_its_message(free_port):
    host = subprocess.Popen(
        [sys.executable, str(REFERENCE / "run_host.py"), "--period", "0.05", "--timeout", "20",
         "--panel-port", str(free_port),
         "--install", str(ROOT / os.environ.get("QOR_INSTALL", "install"))],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert host.stdout.readline().strip() == f"panel server on 127.0.0.1:{free_port}"
        client = subprocess.run(
            [sys.executable, str(REFERENCE / "panel_client.py"), str(free_port),
             '{"cmd": "hello", "text": "안녕"}', "--seconds", "1"],
            capture_output=True, text=True, timeout=30).stdout
        out, _ = host.communicate(timeout=60)
    finally:
        host.kill()
    assert client.startswith('sent: {"cmd": "hello", "text": "안녕"}\n')
    assert 'frame: {"program": {"state": "play"' in client
    assert 'main queue: RECEIVE_ZAN_DATA {"cmd": "hello", "text": "안녕"}' in out
    assert out.rstrip().endswith("program ended")
