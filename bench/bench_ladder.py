"""LadderLink batch reads per second against the local MC protocol peer,
compared with a plain Python MC client on the same peer.  The peer runs in a
process of its own so that it does not share the interpreter lock with the
clients being measured.

    QOR_INSTALL=install /usr/bin/python3 bench/bench_ladder.py [seconds]
"""

import multiprocessing
import os
import pathlib
import socket
import struct
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT / "tests" / "links", ROOT / "host", ROOT / os.environ.get("QOR_INSTALL", "install")):
    sys.path.insert(0, str(p))

from mc_peer import McPeer  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.variable.ladderLink import LadderLink  # noqa: E402

HulLog.echo = False
POINTS = 16
M = 0x90


class PyMcClient:
    """Binary 3E batch read in bit units, Q series layout."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=3)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _recv(self, size):
        buf = b""
        while len(buf) < size:
            chunk = self.sock.recv(size - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf

    def read_bits(self, number, code, count):
        body = struct.pack("<HHH", 8, 0x0401, 0x0001) + number.to_bytes(3, "little") + \
            struct.pack("<BH", code, count)
        self.sock.sendall(b"\x50\x00\x00\xff\xff\x03\x00" + struct.pack("<H", len(body)) + body)
        head = self._recv(9)
        if head[:2] != b"\xd0\x00":
            raise ValueError("bad subheader")
        length = struct.unpack_from("<H", head, 7)[0]
        payload = self._recv(length)
        end = struct.unpack_from("<H", payload)[0]
        if end:
            raise ValueError(f"end code {end:04X}")
        data = payload[2:]
        return [(data[i // 2] & 0x0F) if i % 2 else (data[i // 2] >> 4) for i in range(count)]

    def close(self):
        self.sock.close()


def rate(fn, seconds, want):
    n = 0
    end = time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        for _ in range(50):
            if fn() != want:
                raise SystemExit("wrong read result")
        n += 50
    return n / (time.perf_counter() - start)


def serve(conn, want):
    peer = McPeer()
    peer.set_bits(M, 100, want)
    conn.send(peer.port)
    conn.recv()  # until the parent is done
    peer.stop()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    want = [i % 2 for i in range(POINTS)]
    parent, child = multiprocessing.Pipe()
    proc = multiprocessing.get_context("fork").Process(target=serve, args=(child, want), daemon=True)
    proc.start()
    if not parent.poll(5):
        raise SystemExit("peer did not start")
    port = parent.recv()
    try:
        link = LadderLink(None)
        link.connect("127.0.0.1", port)
        py = PyMcClient(port)
        # warm up both, then alternate to even out drift of the machine
        rate(lambda: link.read("M100", POINTS), 0.2, want)
        rate(lambda: py.read_bits(100, M, POINTS), 0.2, want)
        link_rates, py_rates = [], []
        for _ in range(2):
            link_rates.append(rate(lambda: link.read("M100", POINTS), seconds / 2, want))
            py_rates.append(rate(lambda: py.read_bits(100, M, POINTS), seconds / 2, want))
        lr, pr = sum(link_rates) / 2, sum(py_rates) / 2
        print(f"LadderLink batch read ({POINTS} bits): {lr:9.0f} reads/s")
        print(f"Python MC client     ({POINTS} bits): {pr:9.0f} reads/s")
        print(f"ratio LadderLink / Python client: {lr / pr:.2f}")
        py.close()
        del link
    finally:
        parent.send(None)
        proc.join(5)


if __name__ == "__main__":
    main()
