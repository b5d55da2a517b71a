"""PanelServer against a plain Python socket server of the same protocol,
in the same run:

  * round trips per second (client send -> main-queue get -> writeCommData ->
    client receives the frame) with the latency of each half,
  * outbound status frames per second (writeCommData to a reading client),
  * announced messages of 1, 10 and 50 MB: time from the first byte sent to
    the main-queue get, and the growth of the host process's peak memory
    (each size in a host process of its own, the text made by the sender).

    QOR_INSTALL=install /usr/bin/python3 bench/bench_panel.py [seconds]
"""

import json
import multiprocessing
import os
import pathlib
import queue
import socket
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT / "host", ROOT / os.environ.get("QOR_INSTALL", "install")):
    sys.path.insert(0, str(p))

from Qor.const.zanCommKeyword import ZANCommKeyword  # noqa: E402
from Qor.data.mailSlip import MailSlip  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.manager.panelServer import PanelServer  # noqa: E402

HulLog.echo = False
START = ZANCommKeyword.HUL_STR.encode()
END = ZANCommKeyword.HUL_END.encode()


class PlainPanelServer:
    """The same protocol in plain Python: one thread, socket, json, queue."""

    def __init__(self, main_queue):
        self.queue = main_queue
        self.conn = None
        self.running = False

    def openServer(self, ip, port):
        threading.Thread(target=self.serve, args=(ip, port), daemon=True).start()

    def serve(self, ip, port):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((ip, port))
        srv.listen(1)
        self.srv = srv
        while True:
            try:
                srv.settimeout(1)
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(1)
            self.conn, self.running = conn, True
            self.receive(conn)
            self.conn, self.running = None, False
            conn.close()

    def receive(self, conn):
        while self.running:
            try:
                data = conn.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            obj = json.loads(data.decode("utf-8"))
            if obj.get("data") == "json":
                n, text = int(obj["length"]), ""
                while True:
                    try:
                        chunk = conn.recv(65535)
                    except socket.timeout:
                        break
                    if not chunk:
                        return
                    text += chunk.decode("utf-8")
                    if len(text) >= n:
                        obj = json.loads(text)
                        break
            if obj is not None:
                self.queue.put(MailSlip(MailSlip.RECEIVE_ZAN_DATA, obj))

    def writeCommData(self, data):
        conn = self.conn
        if conn is not None:
            text = ZANCommKeyword.HUL_STR + json.dumps(data) + ZANCommKeyword.HUL_END
            conn.sendall(text.encode("utf-8"))

    def closeServer(self):
        self.running = False
        for s in (getattr(self, "srv", None), self.conn):
            if s is not None:
                s.close()


KINDS = {"PanelServer": PanelServer, "plain Python": PlainPanelServer}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def open_with_client(kind):
    main_queue = queue.Queue()
    server = KINDS[kind](main_queue)
    port = free_port()
    server.openServer("127.0.0.1", port)
    deadline = time.monotonic() + 5
    while True:
        try:
            client = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)
    while server.conn is None if kind != "PanelServer" else not server.isConnected():
        time.sleep(0.001)
    return server, main_queue, client


def recv_frame(client, buffer):
    """One frame from the client socket; returns (frame, rest of buffer).
    (Reads of 64 KiB: a larger receive buffer costs more than the frame.)"""
    while True:
        i = buffer.find(END)
        if i >= 0:
            return buffer[:i + len(END)], buffer[i + len(END):]
        buffer += client.recv(65536)


STATUS = {"state": 2, "curProgramNodeId": 17, "curFunctionNodeId": -1, "curEventNodeId": -1,
          "varList": [{"name": f"v{i}", "type": "number", "value": i * 1.5} for i in range(20)]}


def round_trips(kind, seconds):
    server, main_queue, client = open_with_client(kind)
    message = json.dumps({"cmd": "ping", "n": 1, "payload": "x" * 100}).encode()
    reply = {"ok": True, "n": 1}
    buffer = b""
    inbound, outbound = [], []
    count, end = 0, time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        client.sendall(message)
        main_queue.get(timeout=5)
        t1 = time.perf_counter()
        server.writeCommData(reply)
        _, buffer = recv_frame(client, buffer)
        t2 = time.perf_counter()
        inbound.append(t1 - t0)
        outbound.append(t2 - t1)
        count += 1
    rate = count / (time.perf_counter() - start)
    client.close()
    server.closeServer()
    return rate, statistics.median(inbound), statistics.median(outbound)


def status_frames(kind, seconds):
    server, _, client = open_with_client(kind)
    received = [0]

    def reader():
        carry = b""  # the start of a marker cut by the read
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                return
            if not data:
                return
            data = carry + data
            received[0] += data.count(END)
            carry = data[-(len(END) - 1):]

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    sent, end = 0, time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        for _ in range(20):
            server.writeCommData(STATUS)
        sent += 20
    while received[0] < sent:
        time.sleep(0.001)
    rate = sent / (time.perf_counter() - start)
    client.shutdown(socket.SHUT_RDWR)
    client.close()
    server.closeServer()
    return rate


def alternating(measure, *args, rounds=5):
    """Median result of each server over rounds that alternate between them,
    so that a busy machine falls on both alike."""
    results = {kind: [] for kind in KINDS}
    for _ in range(rounds):
        for kind in KINDS:
            results[kind].append(measure(kind, *args))
    out = {}
    for kind, runs in results.items():
        if isinstance(runs[0], tuple):
            out[kind] = tuple(statistics.median(r[i] for r in runs) for i in range(len(runs[0])))
        else:
            out[kind] = statistics.median(runs)
    return out


# ---------------------------------------------------------------- announced

def memory_kib(field):
    """VmRSS (now) or VmHWM (peak) of this process in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def announced_host(kind, port_out, done):
    """Host process: serves one announced message, reports time and memory."""
    HulLog.echo = False
    main_queue = queue.Queue()
    server = KINDS[kind](main_queue)
    port = free_port()
    server.openServer("127.0.0.1", port)
    time.sleep(0.2)
    base = memory_kib("VmRSS")
    port_out.put(port)
    msg = main_queue.get(timeout=120)
    got = time.perf_counter()
    size = len(msg.getData()["text"])
    done.put((got, size, (memory_kib("VmHWM") - base) * 1024))
    time.sleep(0.2)
    server.closeServer()


def announced(kind, megabytes):
    ctx = multiprocessing.get_context("spawn")
    port_out, done = ctx.Queue(), ctx.Queue()
    proc = ctx.Process(target=announced_host, args=(kind, port_out, done))
    proc.start()
    port = port_out.get(timeout=20)
    text = json.dumps({"text": "a" * (megabytes * 1000 * 1000 - 12)}).encode()
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    time.sleep(0.2)  # accepted
    client.sendall(json.dumps({"data": "json", "length": len(text)}).encode())
    time.sleep(0.05)  # the announcement in a read of its own
    start = time.perf_counter()
    view = memoryview(text)
    for i in range(0, len(text), 65535):
        client.sendall(view[i:i + 65535])
    got, size, grown = done.get(timeout=120)
    client.close()
    proc.join(20)
    assert size == megabytes * 1000 * 1000 - 12
    # perf_counter is the same clock in both processes (CLOCK_MONOTONIC)
    return got - start, grown


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    print("round trips (client send -> main queue -> writeCommData -> client), medians")
    print(f"{'server':<14}{'round trips/s':>14}{'send->get µs':>14}{'write->recv µs':>16}")
    for kind, (rate, inbound, outbound) in alternating(round_trips, seconds / 5).items():
        print(f"{kind:<14}{rate:>14.0f}{inbound * 1e6:>14.1f}{outbound * 1e6:>16.1f}")
    print("\noutbound status frames (about 1 KB each)")
    for kind, rate in alternating(status_frames, seconds / 5).items():
        print(f"{kind:<14}{rate:>14.0f} frames/s")
    print("\nannounced messages, medians of 3")
    print(f"{'server':<14}{'MB':>5}{'seconds':>10}{'MB/s':>9}{'peak memory growth':>20}")
    for megabytes in (1, 10, 50):
        for kind, (took, grown) in alternating(announced, megabytes, rounds=3).items():
            print(f"{kind:<14}{megabytes:>5}{took:>10.3f}{megabytes / took:>9.1f}"
                  f"{grown / (megabytes * 1e6):>18.1f} x")


if __name__ == "__main__":
    main()
