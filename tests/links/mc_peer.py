"""A MELSEC MC protocol peer for tests: binary 3E and 4E frames, batch read
(0401) and batch write (1401) in bit units, on 127.0.0.1 with a free port.

The device memory holds one value per (device code, device number).  The
request format follows the subcommand: 0001 takes a 3-byte device number and
a 1-byte device code, 0003 a 4-byte number and a 2-byte code.

Misbehaviour for tests, each taking effect on the next requests:
  delays      list of seconds to wait before each reply (one per request)
  hold        an Event that the next reply waits for (5 s at most)
  drop        number of requests that get no reply (the request still acts)
  end_code    end code of every reply while set (error information follows)
  raw_replies list of byte strings sent instead of the next replies
  split       send each reply in three pieces with short pauses
  close_next  close the connection on the next request without a reply
"""

import socket
import struct
import threading
import time

READ = 0x0401
WRITE = 0x1401
MAX_POINTS = 7168

END_BAD_COMMAND = 0xC059
END_BAD_POINTS = 0xC051
END_BAD_LENGTH = 0xC061


def pack_bits(values):
    """Two points per byte, the first in the high nibble."""
    out = bytearray((len(values) + 1) // 2)
    for i, v in enumerate(values):
        out[i // 2] |= (v & 0x0F) << (0 if i % 2 else 4)
    return bytes(out)


def unpack_bits(data, count):
    return [(data[i // 2] & 0x0F) if i % 2 else (data[i // 2] >> 4) for i in range(count)]


class McPeer:
    def __init__(self):
        self.memory = {}
        self.requests = []  # raw request frames, in arrival order
        self.replies_sent = 0
        self.connections = 0
        self.delays = []
        self.hold = None
        self.drop = 0
        self.end_code = None
        self.raw_replies = []
        self.split = False
        self.close_next = False
        self.request_seen = threading.Event()
        self._lock = threading.Lock()
        self._conns = []
        self._stop = threading.Event()
        self._srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._srv.bind(("127.0.0.1", 0))
        self._srv.listen(8)
        self._srv.settimeout(0.05)
        self.port = self._srv.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ memory
    def set_bits(self, code, start, values):
        with self._lock:
            for i, v in enumerate(values):
                self.memory[(code, start + i)] = v

    def bits(self, code, start, count):
        with self._lock:
            return [self.memory.get((code, start + i), 0) for i in range(count)]

    # ------------------------------------------------------------ control
    def close_all(self):
        """Close every client connection (the peer going away)."""
        with self._lock:
            conns, self._conns = self._conns, []
        for c in conns:
            _shut(c)

    def open_connections(self):
        with self._lock:
            return len(self._conns)

    def stop(self):
        self._stop.set()
        self._thread.join(2)
        self._srv.close()
        self.close_all()

    # ------------------------------------------------------------ server
    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._conns.append(conn)
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(0.1)
            while not self._stop.is_set():
                sub = _recv_exact(conn, 2, self._stop)
                if sub is None:
                    break
                if sub == b"\x54\x00":
                    head = sub + _recv_exact(conn, 11, self._stop)
                    prefix, route = head[:6], head[6:11]
                    length = struct.unpack_from("<H", head, 11)[0]
                elif sub == b"\x50\x00":
                    head = sub + _recv_exact(conn, 7, self._stop)
                    prefix, route = head[:2], head[2:7]
                    length = struct.unpack_from("<H", head, 7)[0]
                else:
                    break
                if length > 2 * MAX_POINTS:
                    break
                body = _recv_exact(conn, length, self._stop)
                self.requests.append(head + body)
                self.request_seen.set()
                reply = self._answer(prefix, route, body)
                if reply is None:
                    break
                if reply:
                    self._send(conn, reply)
                    self.replies_sent += 1
        except (OSError, TypeError):
            pass
        finally:
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)
            _shut(conn)

    def _answer(self, prefix, route, body):
        """The reply frame, b"" for none, None to close the connection."""
        if self.close_next:
            self.close_next = False
            return None
        if self.delays:
            time.sleep(self.delays.pop(0))
        hold, self.hold = self.hold, None
        if hold is not None:
            hold.wait(5)
        end, data = self._execute(body)
        if self.end_code is not None:
            end, data = self.end_code, b""
        if self.drop:
            self.drop -= 1
            return b""
        if self.raw_replies:
            return self.raw_replies.pop(0)
        if end:
            data = route + body[2:6]  # error information: route, command, subcommand
        reply_prefix = (b"\xd4\x00" + prefix[2:]) if prefix[0] == 0x54 else b"\xd0\x00"
        payload = struct.pack("<H", end) + data
        return reply_prefix + route + struct.pack("<H", len(payload)) + payload

    def _execute(self, body):
        if len(body) < 6:
            return END_BAD_LENGTH, b""
        _timer, command, subcommand = struct.unpack_from("<HHH", body, 0)
        if command not in (READ, WRITE) or subcommand not in (0x0001, 0x0003):
            return END_BAD_COMMAND, b""
        wide = subcommand == 0x0003
        fixed = 6 + (8 if wide else 6)
        if len(body) < fixed:
            return END_BAD_LENGTH, b""
        if wide:
            number, code, count = struct.unpack_from("<IHH", body, 6)
        else:
            number = int.from_bytes(body[6:9], "little")
            code, count = body[9], struct.unpack_from("<H", body, 10)[0]
        if not 1 <= count <= MAX_POINTS:
            return END_BAD_POINTS, b""
        data = body[fixed:]
        if command == READ:
            if data:
                return END_BAD_LENGTH, b""
            return 0, pack_bits(self.bits(code, number, count))
        if len(data) != (count + 1) // 2:
            return END_BAD_LENGTH, b""
        self.set_bits(code, number, unpack_bits(data, count))
        return 0, b""

    def _send(self, conn, reply):
        if not self.split:
            conn.sendall(reply)
            return
        for a, b in ((0, 3), (3, 10), (10, len(reply))):
            if reply[a:b]:
                conn.sendall(reply[a:b])
                time.sleep(0.002)


def _recv_exact(conn, size, stop):
    buf = b""
    while len(buf) < size:
        try:
            chunk = conn.recv(size - len(buf))
        except socket.timeout:
            if stop.is_set():
                return None
            continue
        if not chunk:
            return None
        buf += chunk
    return buf


def _shut(conn):
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
