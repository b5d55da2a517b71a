"""Opening, closing and the life of the server thread: settings, accepted
addresses, clients that leave, the termination flag, failures to listen and
the end of the object."""

import gc
import queue
import socket
import struct
import threading

import pytest

from panel_kit import Client, END_LINE, WAIT, eventually, messages, server_threads
from Qor.data.mainData import MainData
from Qor.manager.panelServer import PanelServer

CLOSED = "CLOSED_ZAN_SERVER"


def test_settings_have_the_defaults_and_are_class_level():
    assert PanelServer.bindAddress == "0.0.0.0"
    assert PanelServer.bindPort == 200
    assert PanelServer.allowedClients == ("127.0.0.0/8",)
    assert PanelServer.maxAnnouncedSize == 64 * 1024 * 1024
    server = PanelServer(queue.Queue())
    PanelServer.bindPort = 1234
    assert server.bindPort == 1234
    PanelServer.allowedClients = ["10.0.0.0/8", "192.168.1.7"]
    assert PanelServer.allowedClients == ("10.0.0.0/8", "192.168.1.7")


@pytest.mark.parametrize("name,value,error", [
    ("bindAddress", None, TypeError),
    ("bindAddress", b"0.0.0.0", TypeError),
    ("bindPort", True, TypeError),
    ("bindPort", 200.0, TypeError),
    ("bindPort", 65536, ValueError),
    ("bindPort", 2 ** 80, ValueError),
    ("allowedClients", "127.0.0.1", TypeError),
    ("allowedClients", [None], TypeError),
    ("allowedClients", ["localhost"], ValueError),
    ("allowedClients", ["10.0.0.0/33"], ValueError),
    ("maxAnnouncedSize", -1, ValueError),
    ("maxAnnouncedSize", 1.0, TypeError),
])
def test_settings_refuse_wrong_values(name, value, error):
    before = getattr(PanelServer, name)
    with pytest.raises(error):
        setattr(PanelServer, name, value)
    assert getattr(PanelServer, name) == before


@pytest.mark.parametrize("kwargs,name", [
    ({"ip": None}, "ip"), ({"ip": 127}, "ip"),
    ({"port": True}, "port"), ({"port": 200.0}, "port"), ({"port": None}, "port"),
])
def test_open_refuses_wrong_types_and_starts_nothing(kwargs, name, log):
    server = PanelServer(queue.Queue())
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        server.openServer(**kwargs)
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        server.communicationThreadHandler(**{"ip": "127.0.0.1", "port": 0, **kwargs})
    assert not server_threads() and log == []


def test_open_without_arguments_uses_the_settings(panel, log):
    PanelServer.bindAddress = "127.0.0.1"
    PanelServer.bindPort = panel.port
    panel.server.openServer()
    assert eventually(lambda: f"Server opened on 127.0.0.1:{panel.port}" in log)
    assert [t.daemon for t in server_threads()] == [False]
    c = panel.connected(log)
    c.send({"x": 1})
    assert messages(panel.queue, 1) == [("RECEIVE_ZAN_DATA", {"x": 1})]


def leave_mid_announcement(c):
    c.send({"data": "json", "length": 50})
    c.send('{"half": ')
    c.close()


def leave_with_reset(c):
    # frames left unread and no lingering: the server's next read is a reset
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


@pytest.mark.parametrize("leave", [Client.close, leave_mid_announcement, leave_with_reset],
                         ids=["orderly", "mid-announcement", "reset"])
def test_client_that_leaves_is_closed_and_the_next_one_is_served(opened, log, leave):
    first = opened.connected(log)
    opened.server.writeCommData({"unread": 1})
    leave(first)
    assert eventually(lambda: not opened.server.isConnected())
    second = opened.connected(log, count=2)
    second.send({"again": 1})
    assert messages(opened.queue, 1) == [("RECEIVE_ZAN_DATA", {"again": 1})]
    assert END_LINE not in log and len(server_threads()) == 1
    assert not any(str(x).startswith("Error") for x in log)
    opened.server.writeCommData({"to": "second"})
    assert second.frames(1) == ['{"to": "second"}']


def test_refused_peer_is_closed_and_the_server_keeps_waiting(opened, log):
    PanelServer.allowedClients = ["10.0.0.0/8"]
    refused = opened.client()
    assert refused.closed_by_server()
    assert eventually(lambda: any(str(x).startswith("Connection refused with ('127.0.0.1', ")
                                  for x in log))
    assert not opened.server.isConnected() and messages(opened.queue) == []
    PanelServer.allowedClients = ["127.0.0.1"]
    c = opened.connected(log)
    c.send({"ok": True})
    assert messages(opened.queue, 1) == [("RECEIVE_ZAN_DATA", {"ok": True})]


def test_termination_flag_ends_the_wait_and_keeps_the_socket(opened, log):
    MainData.isTerminatedFOBProcess = True
    assert eventually(lambda: END_LINE in log and not server_threads())
    assert messages(opened.queue) == [] and not opened.server.isConnected()
    # still listening, though nobody accepts
    socket.create_connection(("127.0.0.1", opened.port), timeout=WAIT).close()


def test_close_while_waiting_takes_the_error_path(opened, log):
    opened.server.closeServer()
    assert eventually(lambda: END_LINE in log and not server_threads())
    assert [x for x in log if str(x).startswith("Error : ")]
    assert messages(opened.queue) == [(CLOSED, {})]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", opened.port), timeout=WAIT)


def test_close_while_serving_ends_quietly(opened, log):
    c = opened.connected(log)
    opened.server.closeServer()
    assert not opened.server.isConnected()
    assert c.closed_by_server()
    assert eventually(lambda: END_LINE in log and not server_threads())
    assert messages(opened.queue) == []
    opened.server.writeCommData({"after": "close"})  # nothing to send on
    assert not any("Error" in str(x) for x in log)


def test_port_that_cannot_be_bound_takes_the_error_path(panel, log):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        for bad in (port, 70000):
            log.clear()
            panel.server.openServer("127.0.0.1", bad)  # returns at once
            assert eventually(lambda: END_LINE in log and not server_threads())
            assert not any(str(x).startswith("Server opened on") for x in log)
            assert messages(panel.queue) == [(CLOSED, {})]
        assert "Error : [Errno 98] Address already in use" not in log  # the last one is 70000
        assert "Error : bind(): port must be 0-65535." in log
    finally:
        taken.close()


def test_open_again_moves_the_one_thread_to_the_new_port(opened, log):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    free_port = s.getsockname()[1]
    s.close()
    c = opened.connected(log)
    opened.server.openServer("127.0.0.1", free_port)
    assert eventually(lambda: f"Server opened on 127.0.0.1:{free_port}" in log)
    assert c.closed_by_server()
    assert len(server_threads()) == 1 and END_LINE not in log
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", opened.port), timeout=WAIT)
    opened.port = free_port
    opened.connected(log, count=2).send({"moved": 1})
    assert messages(opened.queue, 1) == [("RECEIVE_ZAN_DATA", {"moved": 1})]


def test_direct_handler_call_is_refused_while_the_thread_runs(opened):
    with pytest.raises(RuntimeError, match="already running"):
        opened.server.communicationThreadHandler("127.0.0.1", opened.port)


def test_destruction_closes_and_writes_two_lines(opened, log):
    server = opened.server
    server.closeServer()
    assert eventually(lambda: not server_threads())
    log.clear()
    opened.server = server = None
    gc.collect()
    assert log == ["PanelServer instance is deleted.", "#### END ####"]


class FailingQueue:
    def put(self, item):
        raise RuntimeError("queue is broken")


def test_failure_of_the_error_path_still_ends_the_thread(panel, log):
    server = PanelServer(FailingQueue())
    server.openServer("127.0.0.1", panel.port)
    assert eventually(lambda: f"Server opened on 127.0.0.1:{panel.port}" in log)
    errors = []
    hook, threading.excepthook = threading.excepthook, errors.append
    try:
        c = Client(panel.port)
        assert eventually(lambda: server.isConnected())
        c.send(b"[]")  # error path; its own put fails too
        assert eventually(lambda: END_LINE in log and not server_threads())
        assert [str(e.exc_value) for e in errors] == ["queue is broken"]
        c.close()
    finally:
        threading.excepthook = hook
