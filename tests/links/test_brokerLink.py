"""BrokerLink: connection over TLS, attempts, reconnection, refusal, and the
link's end, against a real mosquitto broker on 127.0.0.1."""

import gc
import pathlib
import threading
import time

import pytest

from mqtt_peer import wait_until
from net_peers import client_sockets_to
from Qor.const.event import Event
from Qor.data.mainData import MainData
from Qor.data.topicSieve import TopicSieve
from Qor.variable.brokerLink import BrokerLink

FAILED, LOST = Event.COMM_VAR_FAILED_TO_CONNECT, Event.COMM_VAR_DISCONNECTED


def attempt_lines(log):
    return [line for line in log if line.startswith("MQTT 연결 실패 ")]


def network_threads():
    return [t for t in threading.enumerate() if t.name == "BrokerLink"]


def connected(broker, topics=(), callback=None, subscribed=True):
    """A link connected to the broker, its topics acknowledged."""
    link = BrokerLink(callback)
    before = _subscribed_count()
    link.connect(broker.host, broker.port, broker.user, broker.password, list(topics))
    assert wait_until(link.isConnected)
    if subscribed:
        assert wait_until(lambda: _subscribed_count() - before >= len(topics))
    return link


def _subscribed_count():
    from Qor.hulutils.log import HulLog
    return HulLog.lines.count("MQTT Subscribed")


@pytest.mark.parametrize("topics", [[], ["lk/a", "lk/b"]])
def test_connect_subscribes_every_topic_once_accepted(mqtt_broker, log, topics):
    link = BrokerLink(None)
    assert link.isConnected() is False
    link.connect(mqtt_broker.host, mqtt_broker.port, mqtt_broker.user, mqtt_broker.password,
                 topics, filter=TopicSieve("k", "v"))
    assert wait_until(link.isConnected)
    assert wait_until(lambda: log.count("MQTT Subscribed") == len(topics))
    time.sleep(0.2)
    assert log == ["MQTT Subscribed"] * len(topics)
    peer = mqtt_broker.client()
    try:
        for t in topics:
            peer.publish(t, "{}")
        got = []

        def take():
            message = link.readFirstPacket()
            if message is not None:
                got.append(message)
            return len(got) == len(topics)

        assert wait_until(take)
        assert got == [{"topic": t} for t in topics]
    finally:
        peer.close()
        link.disconnect()


def test_a_subscription_the_library_refuses_leaves_the_rest(mqtt_broker, log):
    link = BrokerLink(None)
    link.connect(mqtt_broker.host, mqtt_broker.port, mqtt_broker.user, mqtt_broker.password,
                 ["", 7, "lk/ok"])
    assert wait_until(lambda: log.count("MQTT Subscribed") == 1)
    peer = mqtt_broker.client()
    try:
        peer.publish("lk/ok", '{"n": 1}')
        assert wait_until(lambda: link.read() is not None)
        assert link.isConnected()
    finally:
        peer.close()
        link.disconnect()


def test_connect_returns_once_the_broker_has_answered(mqtt_broker):
    link = BrokerLink(None)
    link.connect(mqtt_broker.host, mqtt_broker.port, mqtt_broker.user, mqtt_broker.password, [])
    assert link.isConnected() is True
    assert len(network_threads()) >= 1
    link.disconnect()


@pytest.mark.parametrize("server, running, reason", [
    (None, True, "Connection refused"),
    (None, False, "Connection refused"),
    ("untrusted", True, "certificate verify failed"),
    ("wrong-host", True, "certificate verify failed"),
    (0, True, "Invalid port number."),  # port 0: never taken as a local socket path
])
def test_five_failed_attempts_two_seconds_apart(make_broker, free_port, events, log, ticker,
                                                 server, running, reason):
    MainData.isRunningZANProgram = running
    if isinstance(server, int):
        port = server
    else:
        port = make_broker(server=server).port if server else free_port
    seen_at_event = []
    link = BrokerLink(lambda e, l: (seen_at_event.append(len(attempt_lines(log))), events(e, l)))
    started = time.monotonic()
    link.connect("127.0.0.1", port, "qor-user", "qor-secret-pw", ["x"])
    elapsed = time.monotonic() - started
    lines = attempt_lines(log)
    assert [line.split(":")[0] for line in lines] == [f"MQTT 연결 실패 {n}/5" for n in range(1, 6)]
    assert all(reason in line for line in lines)
    assert elapsed >= 9.8  # a pause after every failure, the fifth too
    assert len(ticker) > 1000  # other threads ran meanwhile
    assert events.seen == ([(FAILED, link)] if running else [])
    assert seen_at_event == ([5] if running else [])
    assert link.isConnected() is False
    assert link.write("x", "{}") is False  # no client kept
    assert network_threads() == []
    assert not any("qor-secret-pw" in line for line in log)


def test_trusted_broker_by_host_name(mqtt_broker):
    link = BrokerLink(None)
    link.connect("localhost", mqtt_broker.port, mqtt_broker.user, mqtt_broker.password, [])
    assert wait_until(link.isConnected)
    link.disconnect()


def test_reconnects_and_subscribes_again_after_the_broker_restarts(make_broker, log, events,
                                                                   running):
    broker = make_broker()
    link = connected(broker, ["rc/t"], events)
    broker.restart()
    assert wait_until(lambda: log.count("MQTT Subscribed") == 2, 15)
    assert wait_until(link.isConnected)
    assert log[1:3] == ["BrokerLink disconnect B", "MQTT 재연결 시도 1/1..."]
    peer = broker.client()
    try:
        peer.publish("rc/t", '{"after": "restart"}')
        assert wait_until(lambda: link.readFirstPacket() == {"after": "restart", "topic": "rc/t"})
    finally:
        peer.close()
    assert events.seen == []
    link.disconnect()
    assert wait_until(lambda: network_threads() == [])


@pytest.mark.parametrize("raising", [False, True])
def test_a_broker_gone_for_good(make_broker, log, running, raising):
    seen = []

    def callback(event_id, link):
        seen.append((event_id, link, threading.current_thread().name))
        if raising and event_id == FAILED:
            raise RuntimeError("handler failed")

    broker = make_broker()
    link = connected(broker, [], callback)
    broker.stop()
    assert wait_until(lambda: len(seen) == (2 if raising else 1), 20)
    assert len(attempt_lines(log)) == 5
    expected = [(FAILED, link, "BrokerLink")]
    if raising:
        expected.append((LOST, link, "BrokerLink"))
        assert "MQTT 재연결 실패: handler failed" in log
    else:
        assert not any(line.startswith("MQTT 재연결 실패") for line in log)
    assert seen == expected
    assert link.isConnected() is False
    assert link.write("x", None) is False
    assert wait_until(lambda: network_threads() == [])


def test_a_refusing_broker_ends_the_reconnect_cycle(mqtt_broker, log, events, running):
    link = BrokerLink(events)
    link.connect(mqtt_broker.host, mqtt_broker.port, mqtt_broker.user, "wrong-password", ["x"])
    assert wait_until(lambda: events.seen, 10)
    assert events.seen == [(FAILED, link)]
    assert wait_until(lambda: network_threads() == [])
    time.sleep(0.3)  # nothing further
    assert log.count("BrokerLink disconnect B") == 5
    assert log.count("MQTT 재연결 시도 1/1...") == 4
    assert attempt_lines(log) == []
    assert not any("wrong-password" in line for line in log)
    assert link.isConnected() is False


def test_disconnect_during_a_reconnection_ends_it(make_broker, log, events, running):
    broker = make_broker()
    link = connected(broker, [], events)
    broker.stop()
    assert wait_until(lambda: attempt_lines(log))
    link.disconnect()
    broker.start()  # the next attempt would succeed
    assert wait_until(lambda: network_threads() == [])
    assert len(attempt_lines(log)) == 1
    assert link.isConnected() is False
    assert events.seen == []


def test_disconnect(mqtt_broker, log):
    BrokerLink(None).disconnect()  # no client yet
    log.clear()
    link = connected(mqtt_broker)
    assert wait_until(lambda: client_sockets_to(mqtt_broker.port))
    link.disconnect()
    link.disconnect()
    assert link.isConnected() is False
    assert link.write("x", "{}") is False
    assert wait_until(lambda: network_threads() == [] and not client_sockets_to(mqtt_broker.port))
    assert log == []


@pytest.mark.parametrize("how", ["never connected", "connected", "connected, in a cycle"])
def test_dropping_the_link_closes_its_connection(mqtt_broker, log, how):
    if how == "never connected":
        link = BrokerLink(None)
    elif how == "connected":
        link = connected(mqtt_broker)
    else:
        holder = []
        link = connected(mqtt_broker, callback=lambda e, l: holder)
        holder.append(link)
        del holder
    del link
    gc.collect()
    assert log[-1:] == ["BrokerLink instance is deleted."]
    assert log.count("BrokerLink instance is deleted.") == 1
    assert wait_until(lambda: network_threads() == [] and not client_sockets_to(mqtt_broker.port))
    assert "BrokerLink disconnect B" not in log


@pytest.mark.parametrize("args, name", [
    ((1, 1, "u", "p", []), "addr"),
    (("h", "1", "u", "p", []), "port"),
    (("h", True, "u", "p", []), "port"),
    (("h", 1, None, "p", []), "userId"),
    (("h", 1, "u", b"p", []), "userPW"),
    (("h", 1, "u", "p", ("t",)), "topics"),
])
def test_connect_argument_types(args, name, log):
    link = BrokerLink(None)
    with pytest.raises(TypeError, match=f"'{name}'"):
        link.connect(*args)
    assert attempt_lines(log) == []


def test_interpreter_exit_with_a_connected_link(mqtt_broker, tmp_path):
    """A process that ends while its link is connected ends cleanly."""
    import os
    import subprocess
    import sys

    import Qor.data.mainData
    import Qor.variable.brokerLink
    paths = [str(pathlib.Path(m.__file__).parents[2]) for m in (Qor.data.mainData,
                                                                Qor.variable.brokerLink)]
    script = tmp_path / "exit.py"
    script.write_text(
        "import sys\n"
        f"sys.path[:0] = {paths!r}\n"
        "from Qor.variable.brokerLink import BrokerLink\n"
        "link = BrokerLink(print)\n"
        f"link.connect('127.0.0.1', {mqtt_broker.port}, {mqtt_broker.user!r}, "
        f"{mqtt_broker.password!r}, ['x'])\n"
        "assert link.isConnected()\n"
        "print('connected', flush=True)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=30, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("connected")


def test_constructor_takes_exactly_the_callback():
    with pytest.raises(TypeError):
        BrokerLink(None, "name")
    assert BrokerLink.KEY_TOPIC == "topic"
