"""SocketLink echo round trips and RegisterLink register reads per second,
each against a plain Python client on the same local peer: a Python socket
client on an echo peer, pymodbus's synchronous client on a pymodbus server.
The peers run in processes of their own so that they do not share the
interpreter lock with the clients being measured.

    QOR_INSTALL=install /usr/bin/python3 bench/bench_socket_modbus.py [seconds]
"""

import multiprocessing
import os
import pathlib
import socket
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT / "tests" / "links", ROOT / "host", ROOT / os.environ.get("QOR_INSTALL", "install")):
    sys.path.insert(0, str(p))

from net_peers import ModbusPeer, TcpPeer  # noqa: E402
from Qor.const.modbusFuncCode import ModbusFuncCode  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.variable.registerLink import RegisterLink  # noqa: E402
from Qor.variable.socketLink import SocketLink  # noqa: E402

HulLog.echo = False
MESSAGE = "ping 0123456789"


def serve(kind, ports, stop):
    peer = TcpPeer(reply=lambda d: d) if kind == "echo" else ModbusPeer()
    ports.put(peer.port)
    stop.wait()


def start_peer(kind):
    ctx = multiprocessing.get_context("spawn")
    ports, stop = ctx.Queue(), ctx.Event()
    proc = ctx.Process(target=serve, args=(kind, ports, stop), daemon=True)
    proc.start()
    return proc, stop, ports.get(timeout=20)


def rates(ours, theirs, seconds, rounds=10):
    """Median round trips per second of both steps over alternating rounds, so
    that warm-up, clock changes and a busy machine fall on both alike."""
    for _ in range(200):  # warm up
        ours()
        theirs()
    per_round = {ours: [], theirs: []}
    for _ in range(rounds):
        for step in (ours, theirs):
            count, start = 0, time.perf_counter()
            end = start + seconds / (2 * rounds)
            while time.perf_counter() < end:
                for _ in range(50):
                    step()
                count += 50
            per_round[step].append(count / (time.perf_counter() - start))
    return tuple(statistics.median(per_round[s]) for s in (ours, theirs))


def socket_rates(port, seconds):
    link = SocketLink(None)
    link.connect("127.0.0.1", port)

    def link_step():
        link.write(MESSAGE, 2)
        assert link.read() == MESSAGE

    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    payload = MESSAGE.encode()

    def plain_step():
        sock.sendall(payload)
        assert sock.recv(4096).decode() == MESSAGE

    result = rates(link_step, plain_step, seconds)
    sock.close()
    HulLog.clear()
    return result


def modbus_rates(port, seconds):
    from pymodbus.client import ModbusTcpClient

    link = RegisterLink(None)
    link.connect("127.0.0.1", port)
    code = ModbusFuncCode.READ_HOLDING_REGISTERS

    def link_step():
        assert link.read(code, 0, 4) == [0, 0, 0, 0]

    client = ModbusTcpClient("127.0.0.1", port=port, timeout=1)
    client.connect()

    def plain_step():
        assert client.read_holding_registers(0, 4, slave=1).registers == [0, 0, 0, 0]

    result = rates(link_step, plain_step, seconds)
    client.close()
    return result


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
    rows = []
    for kind, measure, ours, theirs in (
            ("echo", socket_rates, "SocketLink echo", "Python socket client"),
            ("modbus", modbus_rates, "RegisterLink read", "pymodbus sync client")):
        proc, stop, port = start_peer(kind)
        try:
            link_rate, plain_rate = measure(port, seconds)
        finally:
            stop.set()
            proc.join(10)
        rows.append((ours, link_rate, theirs, plain_rate))

    print(f"{'link':<20}{'round trips/s':>15}   {'reference':<22}{'round trips/s':>15}{'ratio':>8}")
    for ours, link_rate, theirs, plain_rate in rows:
        print(f"{ours:<20}{link_rate:>15.0f}   {theirs:<22}{plain_rate:>15.0f}"
              f"{link_rate / plain_rate:>8.2f}")


if __name__ == "__main__":
    main()
