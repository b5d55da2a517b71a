"""The reference host serves its status records to the reference client."""

import json
import os
import pathlib
import subprocess
import sys
import threading

from panel_kit import WAIT, eventually

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "host" / "reference"
STEP = 4 * WAIT  # seconds each step may take at most: Python processes start slowly under load


class Lines:
    """The lines of a child's output stream, read by a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def shown(self, text):
        """True once a line holding `text` has come (up to STEP seconds, or
        until the stream ends)."""
        def found():
            return any(text in line for line in self.lines)
        eventually(lambda: found() or not self.reader.is_alive(), timeout=STEP)
        return found()


def program_until_stopped(folder):
    """The counter example with its event never firing: the program waits at
    its end until the host stops it."""
    doc = json.loads((REFERENCE / "examples" / "01_counter.json").read_text(encoding="utf-8"))
    doc["treeEvent"][0]["ifRightVarValue"] = 10 ** 9
    path = folder / "until_stopped.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def test_reference_client_gets_status_frames_and_the_host_its_message(free_port, tmp_path):
    host = subprocess.Popen(
        [sys.executable, str(REFERENCE / "run_host.py"), str(program_until_stopped(tmp_path)),
         "--period", "0.05", "--timeout", str(int(STEP * 3)), "--panel-port", str(free_port),
         "--install", str(ROOT / os.environ.get("QOR_INSTALL", "install"))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
    out, err = Lines(host.stdout), Lines(host.stderr)
    try:
        # the host log (echoed on stderr) tells when the server listens
        assert err.shown(f"Server opened on 127.0.0.1:{free_port}"), err.lines
        client = subprocess.run(
            [sys.executable, str(REFERENCE / "panel_client.py"), str(free_port),
             '{"cmd": "hello", "text": "안녕"}', "--frames", "1", "--seconds", str(STEP)],
            capture_output=True, text=True, encoding="utf-8", timeout=STEP).stdout
        assert out.shown('main queue: RECEIVE_ZAN_DATA {"cmd": "hello", "text": "안녕"}'), out.lines
        host.terminate()  # stops the program; the host then ends as usual
        host.wait(STEP)
        for stream in (out, err):
            stream.reader.join(STEP)
    finally:
        host.kill()
    lines = client.splitlines()
    assert lines[:1] == ['sent: {"cmd": "hello", "text": "안녕"}'] and len(lines) == 2, client
    assert lines[1].startswith('frame: {"program": {"state": "play"'), client
    assert out.lines[0] == f"panel server on 127.0.0.1:{free_port}"
    assert "stopping on request" in out.lines and out.lines[-1] == "program ended", out.lines[-5:]
