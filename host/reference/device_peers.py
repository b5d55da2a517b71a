"""Simulated devices for the examples, all on 127.0.0.1 on free ports.

FramePeer        a TCP device (gripper bus, order display, echo device):
                 records every chunk it receives and answers through a reply
                 function; the gripper bus answers a Modbus-RTU request the
                 way the bus does (a write-single echo, a write-multiple
                 header with a fresh check value).
RobotController  a Modbus TCP robot controller (pymodbus): a command written
                 into a holding register is confirmed in the feedback input
                 register with the start value, the cleared command with the
                 finish value.
CoffeeMachine    a BLE coffee machine on the simulated BlueZ (a private D-Bus
                 bus, tests/links/bluez_peer.py): brew requests are confirmed,
                 state requests answered with the ready status.
"""

import asyncio
import logging
import socket
import threading


def crc16(data):
    """Check value of the Modbus serial line (low byte first on the wire)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc & 0xFF, crc >> 8))


def rtu_answer(request):
    """The answer of a Modbus-RTU device to a write request, or None."""
    if len(request) < 8 or crc16(request[:-2]) != request[-2:]:
        return None
    if request[1] == 6:
        return request
    if request[1] == 16:
        return request[:6] + crc16(request[:6])
    return None


class FramePeer:
    def __init__(self, name, reply=None, host="127.0.0.1", binary=False):
        self.name = name
        self.reply = reply
        self.binary = binary  # summary in hex bytes (else as text)
        self.received = []
        self._srv = socket.create_server((host, 0))
        self._srv.settimeout(0.2)
        self.port = self._srv.getsockname()[1]
        self._stop = threading.Event()
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._srv.accept()
            except (socket.timeout, OSError):
                continue
            self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(0.2)
        with conn:
            while not self._stop.is_set():
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                self.received.append(data)
                answer = self.reply(data) if self.reply else None
                if answer:
                    try:
                        conn.sendall(answer)
                    except OSError:
                        return

    def summary(self):
        if self.binary:
            chunks = [" ".join(f"{b:02X}" for b in c) for c in self.received]
        else:
            chunks = [c.decode("utf-8", "replace").replace("\n", "\\n") for c in self.received]
        return f"{self.name} received: " + " | ".join(chunks)

    def stop(self):
        self._stop.set()
        self._srv.close()
        for conn in self._conns:
            try:
                conn.close()
            except OSError:
                pass


class RobotController:
    def __init__(self, cmd_addr=10, fb_addr=20, start=100, fin=0):
        from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                        ModbusSlaveContext)
        from pymodbus.server.async_io import ModbusTcpServer
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

        def block():
            return ModbusSequentialDataBlock(0, [0] * 200)

        store = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(),
                                   zero_mode=True)
        self.commands = []
        plain = store.setValues

        def set_values(fx, address, values):
            plain(fx, address, values)
            if fx in (6, 16) and address == cmd_addr:
                if values[0]:
                    self.commands.append(values[0])
                plain(4, fb_addr, [fin if values[0] == 0 else start])

        store.setValues = set_values
        self._loop = asyncio.new_event_loop()
        self._server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                                       address=("127.0.0.1", 0), loop=self._loop)
        ready = threading.Event()

        def serve():
            asyncio.set_event_loop(self._loop)
            task = self._loop.create_task(self._server.serve_forever())

            async def started():
                await self._server.serving
                ready.set()

            self._loop.run_until_complete(started())
            try:
                self._loop.run_until_complete(task)
            except BaseException:  # cancelled on stop
                pass

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        if not ready.wait(5):
            raise RuntimeError("robot controller did not start")
        self.port = self._server.server.sockets[0].getsockname()[1]

    def summary(self):
        return f"robot controller commands done: {self.commands}"

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop).result(5)
        self._thread.join(5)


class CoffeeMachine:
    ADDRESS = "C0:FF:EE:00:C0:DE"

    def __init__(self, bluez_dir):
        import sys
        if str(bluez_dir) not in sys.path:
            sys.path.insert(0, str(bluez_dir))
        from bluez_peer import BluezPeer
        from Qor.const.delonghiPacket import DelonghiPacket as P

        self._bluez = BluezPeer()  # the system bus of this process from now on
        self.device = self._bluez.device(self.ADDRESS)
        for request in (P.REQ_BREW_ESPRESSO, P.REQ_BREW_AMERICANO, P.REQ_BREW_HOT_WATER):
            self.device.reply(bytes.fromhex(request), bytes.fromhex(P.RESPONSE_BREW_CMD))
        self.device.reply(bytes.fromhex(P.REQ_DELONGHI_STATE), bytes.fromhex(P.STATUS_READY))
        self.port = self.ADDRESS

    def summary(self):
        return "coffee machine received: " + " | ".join(
            value.hex(" ").upper() for value, _ in self.device.writes)

    def stop(self):
        self._bluez.stop()
