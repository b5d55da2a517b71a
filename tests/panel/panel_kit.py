"""Helpers of the client link server tests: a real TCP client on 127.0.0.1
and bounded waits."""

import json
import queue
import socket
import struct
import threading
import time

WAIT = 30.0  # seconds a wait for a condition may take at most: a bound, never a pace
END_LINE = "============ communicationThreadHandler terminated..."
REOPEN_LINE = "클라이언트와 연결 분리 -> 서버 다시 오픈"


def eventually(cond, timeout=WAIT, step=0.01):
    """cond's first true value, or its last value once timeout seconds passed."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def server_threads():
    return [t for t in threading.enumerate() if t.name == "PanelServer"]


def messages(main_queue, count=0, timeout=WAIT):
    """(id, data) of the first `count` messages (each waited for up to
    `timeout` seconds), then of every one already on the queue."""
    out = []
    try:
        while len(out) < count:
            out.append(main_queue.get(timeout=timeout))
        while True:
            out.append(main_queue.get_nowait())
    except queue.Empty:
        pass
    return [(m.getId(), m.getData()) for m in out]


ESTABLISHED = "01"  # the state column of the kernel's socket table


def _table_key(local, remote):
    """The (local, remote) columns of an IPv4 socket in /proc/net/tcp."""
    def column(address):
        ip, port = address
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(ip))[0], port)
    return column(local), column(remote)


class Client:
    """The programming client: one TCP connection to the server."""

    def __init__(self, port, timeout=WAIT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        here, there = self.sock.getsockname(), self.sock.getpeername()
        self._rows = _table_key(here, there), _table_key(there, here)

    def send(self, data):
        """Sends bytes (or a dict as JSON text) as one read of the server:
        returns once the server has read them, or no longer reads."""
        if isinstance(data, dict):
            data = json.dumps(data)
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)
        assert eventually(self._taken), "the server left the bytes unread"

    def _taken(self):
        """True when the server end has read every byte sent (the client's
        unacknowledged and the server's unread bytes are both none: the
        kernel's socket table tells), or is no longer open for reading."""
        mine, theirs = self._rows
        rows = {}
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                f = line.split()
                key = (f[1], f[2])
                if key in (mine, theirs) and (key not in rows or f[3] == ESTABLISHED):
                    rows[key] = (f[3], *(int(n, 16) for n in f[4].split(":")))
        if theirs not in rows or rows[theirs][0] != ESTABLISHED:
            return True
        return mine in rows and rows[mine][1] == 0 and rows[theirs][2] == 0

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

    def closed_by_server(self, timeout=WAIT):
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

    def read_to_end(self, timeout=WAIT):
        """Every byte not yet taken, up to the server's close of the
        connection; socket.timeout if it stays open for `timeout` seconds."""
        end = time.monotonic() + timeout
        data, self.buffer = bytearray(self.buffer), b""
        while True:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return bytes(data)
            data += chunk

    def close(self):
        self.sock.close()
