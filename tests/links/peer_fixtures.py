"""Peer fixtures shared by the test folders that talk to TCP devices
(imported into their conftest files)."""

import pytest

from net_peers import TcpPeer


@pytest.fixture
def tcp_peer():
    """Factory: tcp_peer(reply=None) starts a TcpPeer, stopped after the test."""
    peers = []

    def make(reply=None):
        peers.append(TcpPeer(reply))
        return peers[-1]

    yield make
    for p in peers:
        p.stop()
