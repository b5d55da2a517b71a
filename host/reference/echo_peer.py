"""A small TCP device for the examples: sends back every chunk it receives.

Listens on 127.0.0.1 on a free port (EchoPeer().port); one daemon thread per
connection; stop() closes the listener and every connection.
"""

import socket
import threading


class EchoPeer:
    def __init__(self, host="127.0.0.1"):
        self._srv = socket.create_server((host, 0))
        self._srv.settimeout(0.2)
        self.port = self._srv.getsockname()[1]
        self.received = []
        self._conns = []
        self._stop = threading.Event()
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
                conn.sendall(data)

    def stop(self):
        self._stop.set()
        self._srv.close()
        for conn in self._conns:
            try:
                conn.close()
            except OSError:
                pass
