"""A small TCP device for the examples: sends back every chunk it receives.

Listens on 127.0.0.1 on a free port (EchoPeer().port); one daemon thread per
connection; stop() closes the listener and every connection.
"""

from device_peers import FramePeer


class EchoPeer(FramePeer):
    def __init__(self, host="127.0.0.1"):
        super().__init__("echo device", reply=lambda data: data, host=host)
