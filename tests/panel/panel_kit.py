"""Helpers of the client link server tests: a real TCP client on 127.0.0.1
and bounded waits."""

import json
import queue
import socket
import threading
import time

END_LINE = "============ communicationThreadHandler terminated..."
REOPEN_LINE = "클라이언트와 연결 분리 -> 서버 다시 오픈"


def eventually(cond, timeout=4.0, step=0.01):
    """cond's first true value, or its last value once timeout seconds passed."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def server_threads():
    return [t for t in threading.enumerate() if t.name == "PanelServer"]


def messages(main_queue, wait=0.0):
    """(id, data) of every message on the queue; waits up to `wait` for the first."""
    out = []
    try:
        if wait:
            out.append(main_queue.get(timeout=wait))
        while True:
            out.append(main_queue.get_nowait())
    except queue.Empty:
        pass
    return [(m.getId(), m.getData()) for m in out]


class Client:
    """The programming client: one TCP connection to the server."""

    def __init__(self, port, timeout=3.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data, pause=0.05):
        """Sends bytes (or a dict as JSON text) as one read of the server."""
        if isinstance(data, dict):
            data = json.dumps(data)
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)
        time.sleep(pause)  # the server takes it in a read of its own

    def frames(self, count, start="<HUL>", end="</HUL>"):
        """The next `count` frames' JSON texts."""
        out = []
        while len(out) < count:
            head, sep, rest = self.buffer.partition(end.encode())
            if sep:
                assert head.startswith(start.encode()), head[:40]
                out.append(head[len(start.encode()):].decode())
                self.buffer = rest
                continue
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed"
            self.buffer += chunk
        return out

    def closed_by_server(self, timeout=3.0):
        """True once the server has closed the connection."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
