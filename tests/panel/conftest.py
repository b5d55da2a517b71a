"""Fixtures of the client link server tests."""

import queue

import pytest

from panel_kit import Client, eventually, server_threads
from Qor.manager.panelServer import PanelServer


@pytest.fixture(autouse=True)
def class_settings():
    """The class-level settings come back to their values after each test."""
    names = ("bindAddress", "bindPort", "allowedClients", "maxAnnouncedSize")
    saved = {n: getattr(PanelServer, n) for n in names}
    yield
    for n, v in saved.items():
        setattr(PanelServer, n, v)


class Panel:
    def __init__(self, port):
        self.queue = queue.Queue()
        self.server = PanelServer(self.queue)
        self.port = port
        self.clients = []

    def open(self, log):
        self.server.openServer("127.0.0.1", self.port)
        line = f"Server opened on 127.0.0.1:{self.port}"
        assert eventually(lambda: line in log), log
        return self

    def client(self):
        self.clients.append(Client(self.port))
        return self.clients[-1]

    def connected(self, log, count=1):
        """A client, once the server has accepted it (the count-th acceptance)."""
        c = self.client()
        assert eventually(lambda: self.server.isConnected() and
                          sum(str(x).startswith("Connection success with") for x in log) >= count)
        return c


@pytest.fixture
def panel(free_port, log):
    """A server on 127.0.0.1 at a free port; closed after the test, its
    thread ended."""
    p = Panel(free_port)
    yield p
    for c in p.clients:
        c.close()
    if p.server is not None:
        p.server.closeServer()
    assert eventually(lambda: not server_threads())


@pytest.fixture
def opened(panel, log):
    return panel.open(log)
