"""Real peers for the link tests, all on 127.0.0.1 with ports chosen at run time.

TcpPeer      a threaded TCP server: records what it receives, answers through
             a reply function (echo, canned frames) or stays silent, closes
             connections on request, goes away and comes back on its port.
ModbusPeer   a Modbus TCP server (pymodbus, zero-based addresses) in a thread
             of its own, which can also go away and come back on its port.
"""

import asyncio
import logging
import os
import socket
import threading
import time


def wait_until(cond, timeout=3.0):
    """Poll cond every 10 ms; its last value once true or the time is up."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.01)


def client_sockets_to(port):
    """Descriptors of this process that are TCP sockets connected to port."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            if int(cols[2].split(":")[1], 16) == port:
                inodes.add(cols[9])
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            found.append(fd)
    return found


def _listener(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    srv.settimeout(0.05)
    return srv


class TcpPeer:
    """reply(data) -> bytes or None is called for every chunk received."""

    def __init__(self, reply=None):
        self.reply = reply
        self.greeting = None  # sent on every new connection
        self.closed_by_client = 0  # connections the client closed
        self.received = []  # bytes received, one bytearray per connection
        self.accepted = 0
        self._conns = []
        self._lock = threading.Lock()
        self._srv = _listener(0)
        self.port = self._srv.getsockname()[1]
        self._start_thread()

    def _start_thread(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(self._srv, self._stop),
                                        daemon=True)
        self._thread.start()

    def _serve(self, srv, stop):
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(0.05)
            with self._lock:
                self.accepted += 1
                index = len(self.received)
                self.received.append(bytearray())  # grows in place
                self._conns.append(conn)
            if self.greeting:
                try:
                    conn.sendall(self.greeting)
                except OSError:
                    pass
            threading.Thread(target=self._session, args=(conn, index, stop), daemon=True).start()

    def _session(self, conn, index, stop):
        while not stop.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                with self._lock:
                    self.closed_by_client += 1
                break
            with self._lock:
                self.received[index] += data
            out = self.reply(data) if self.reply else None
            if out:
                try:
                    conn.sendall(out)
                except OSError:
                    break
        conn.close()

    @property
    def data(self):
        """Everything received over all connections."""
        with self._lock:
            return b"".join(self.received)

    def send(self, data):
        """Send data on every open connection."""
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.sendall(data)
            except OSError:
                pass

    def drop(self):
        """Close the open connections; keep listening."""
        with self._lock:
            conns, self._conns = self._conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def stop(self):
        """Stop listening and close every connection."""
        self._stop.set()
        self._thread.join(5)
        self._srv.close()
        self.drop()

    def restart(self):
        """Listen again on the same port."""
        self._srv = _listener(self.port)
        self._start_thread()


class ModbusPeer:
    """A pymodbus server; `store` is its slave context (function codes 1-4)."""

    def __init__(self):
        from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                        ModbusSlaveContext)
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

        def block():
            return ModbusSequentialDataBlock(0, [0] * 300)

        self.store = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(),
                                        zero_mode=True)
        self._context = ModbusServerContext(slaves=self.store, single=True)
        self.port = 0
        self._running = False
        self.start()

    def start(self):
        from pymodbus.server.async_io import ModbusTcpServer

        ready = threading.Event()
        loop = asyncio.new_event_loop()

        def run():
            asyncio.set_event_loop(loop)
            server = ModbusTcpServer(self._context, address=("127.0.0.1", self.port),
                                     allow_reuse_address=True, loop=loop)
            self._server = server
            task = loop.create_task(server.serve_forever())

            async def started():
                await server.serving
                self.port = server.server.sockets[0].getsockname()[1]
                ready.set()

            loop.run_until_complete(started())
            try:
                loop.run_until_complete(task)
            except BaseException:  # cancelled on stop
                pass

        self._loop = loop
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        assert ready.wait(5), "Modbus server did not start"
        self._running = True

    def stop(self):
        """Close the listener and every open session."""
        if self._running:
            self._running = False
            server = self._server

            async def shutdown():
                # the server only cancels its sessions: close their sockets too
                for session in list(server.active_connections.values()):
                    session.transport.close()
                await asyncio.sleep(0.02)  # the sockets close on the next passes
                await server.shutdown()

            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(5)
            self._thread.join(5)

    def values(self, fx, addr, count=1):
        return self.store.getValues(fx, addr, count)

    def set(self, fx, addr, values):
        self.store.setValues(fx, addr, values)
