"""The collision peer thread against a real TCP server, and the FR hooks."""

import json
import threading

import pytest

from net_peers import wait_until
from Qor.data.mainData import MainData

TERMINATED = "============ KELTCommunicateThreadHandler terminated..."


def peer_threads():
    return [t for t in threading.enumerate() if t.name == "KELTCommunicator"]


@pytest.fixture
def kelt(dc, running, tcp_peer):
    """The device caller with its hooks set; its peer threads end after the
    test, before the peers go (a peer going away costs the thread its pause)."""
    dc.FR_Read = lambda: [1.5, -2]
    dc.gripper_status = "hold"
    yield dc
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: not peer_threads(), 12)


def test_collision_value_and_position_exchange(kelt, tcp_peer, log, capsys):
    peer = tcp_peer()
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    assert [t.daemon for t in peer_threads()] == [False]
    assert wait_until(lambda: peer.accepted == 1 and kelt.read_th_exit is False)
    peer.send(b'{"collision": 1, "other": 2}')
    assert wait_until(lambda: getattr(kelt, "Collision", None) == 1)
    kelt.gripper_status = "그립"
    sent = '{"robotpos": [1.5, -2], "gripper": "\\uadf8\\ub9bd"}'.encode()
    assert wait_until(lambda: sent in peer.data)
    assert peer.data.startswith(b'{"robotpos": [1.5, -2], "gripper": "hold"}')
    assert kelt.getKELTCollsion() == 1
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: TERMINATED in log)
    assert wait_until(lambda: peer.closed_by_client == 1)
    assert kelt.getKELTCollsion() == 1  # kept after the thread ended
    assert capsys.readouterr().out.startswith(f"Connected to server at 127.0.0.1:{peer.port}\n")


def test_no_position_sends_nothing(kelt, tcp_peer, capsys):
    kelt.FR_Read = lambda: None
    peer = tcp_peer()
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    assert wait_until(lambda: capsys.readouterr().out.count("none\n") or False)
    assert wait_until(lambda: capsys.readouterr().out.count("none\n") or False)
    assert peer.data == b"" and peer.accepted == 1


@pytest.mark.parametrize("trouble", [
    lambda peer: peer.send(b'{"other": 1}'),
    lambda peer: peer.send(b'[1, 2]'),
    lambda peer: peer.send(b'\xff\xfe'),
    lambda peer: peer.drop(),  # the peer closes the connection
], ids=["no collision member", "not an object", "not utf-8", "peer closes"])
def test_connection_ends_and_is_made_again_after_the_pause(kelt, tcp_peer, trouble):
    kelt.Collision = "old"
    peer = tcp_peer()
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted == 1 and kelt.read_th_exit is False)
    trouble(peer)
    assert wait_until(lambda: peer.accepted == 2, 10)
    assert kelt.Collision == "old"
    assert len(peer_threads()) == 1


def test_missing_hook_ends_each_connection(kelt, tcp_peer):
    del kelt.gripper_status
    kelt.FR_Read = lambda: None  # the text is built even when nothing is sent
    peer = tcp_peer()
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.closed_by_client == 1)


def test_peer_not_listening(kelt, free_port, log):
    kelt.runKELTCommunicator("127.0.0.1", free_port)
    assert wait_until(lambda: getattr(kelt, "read_th_exit", None) is True)
    MainData.isRunningZANProgram = False
    assert wait_until(lambda: TERMINATED in log, 10)
    assert log == [TERMINATED] and kelt.read_th_exit is True


def test_two_calls_make_two_connections(kelt, tcp_peer):
    peer = tcp_peer()
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    kelt.runKELTCommunicator("127.0.0.1", peer.port)
    assert wait_until(lambda: peer.accepted == 2)


def test_thread_without_program_ends_at_once(dc, log, tcp_peer):
    peer = tcp_peer()
    dc.runKELTCommunicator("127.0.0.1", peer.port)
    assert wait_until(lambda: TERMINATED in log)
    assert dc.read_th_exit is True and peer.accepted == 0


def test_fr_access(dc):
    with pytest.raises(AttributeError, match="Collision"):
        dc.getKELTCollsion()
    with pytest.raises(AttributeError, match="FR"):
        dc.readFRData()

    class Robot:
        def read(self):
            return [1.0, 2.0]

    dc.FR = Robot()
    assert dc.readFRData() == [1.0, 2.0]
    assert dc.connectToFR("10.0.0.1") is None and dc.stopFRMotion() is None
    assert json.dumps(sorted(vars(dc))) == json.dumps(sorted(
        ["FR", "_DeviceCaller__sysfuncList", "abort_flag"]))
