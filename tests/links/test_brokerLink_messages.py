"""BrokerLink: what it publishes and how it keeps what it receives, against a
real mosquitto broker; a paho client on the other side."""

import itertools
import threading
import time

import pytest

from mqtt_peer import wait_until
from Qor.hulutils.log import HulLog
from Qor.variable.brokerLink import BrokerLink

TOPIC = "msg/in"
_markers = itertools.count()


@pytest.fixture(scope="module")
def wire(mqtt_broker):
    """(link, peer): a link subscribed to msg/in, a paho client subscribed to
    msg/out, both on the session broker."""
    link = BrokerLink(None)
    link.connect(mqtt_broker.host, mqtt_broker.port, mqtt_broker.user, mqtt_broker.password,
                 [TOPIC])
    assert wait_until(lambda: HulLog.lines.count("MQTT Subscribed") == 1)
    peer = mqtt_broker.client(["msg/out"])
    yield link, peer
    peer.close()
    link.disconnect()


@pytest.fixture
def link(wire):
    wire[0].clearReadPacket()
    return wire[0]


def send(peer, *payloads, topic=TOPIC):
    for p in payloads:
        peer.publish(topic, p)


def settle(link, peer):
    """Waits until the link has handled everything sent so far: a marker
    message sent after it has reached the latest slot.  The marker stays
    at the end of the history."""
    mark = next(_markers)
    send(peer, '{"marker": %d}' % mark)
    assert wait_until(lambda: link.read() == {"marker": mark, "topic": TOPIC})
    return {"marker": mark, "topic": TOPIC}


def history(link):
    out = []
    while (m := link.readFirstPacket()) is not None:
        out.append(m)
    return out


class Unwritable:
    def __repr__(self):
        return "<it's odd>"


@pytest.mark.parametrize("msg, payload", [
    (None, b""),
    ("{'k': 'it''s'}", b'{"k": "it""s"}'),
    ('{"plain": "text"}', b'{"plain": "text"}'),
    ({"k": "커피 é", "n": [1, 2.5, None]}, '{"k": "커피 é", "n": [1, 2.5, null]}'.encode()),
    (True, b"true"),
    (7, b"7"),
    (b"raw", b'b"raw"'),
    ({"b": b"x"}, b'{"b": b"x"}'),
    (Unwritable(), b'<it"s odd>'),
])
def test_write_payload_rules(wire, msg, payload):
    link, peer = wire
    before = len(peer.messages)
    assert link.write("msg/out", msg) is True
    assert peer.wait_for(before + 1)[before:] == [("msg/out", payload)]
    assert peer.flags[before] == (1, False)  # QoS 1, not retained


@pytest.mark.parametrize("topic", ["msg/#", "msg/+", "", "bad\0topic", "\ud800"])
def test_write_to_a_topic_the_library_refuses(link, topic):
    assert link.write(topic, "{}") is False


def test_write_refuses_a_payload_without_utf8_form(link):
    assert link.write("msg/out", "\ud800") is False


def test_write_before_connect_and_topic_type():
    link = BrokerLink(None)
    assert link.write("msg/out", "{}") is False
    with pytest.raises(TypeError, match="'topic'"):
        link.write(b"msg/out", "{}")


def test_received_message_gets_its_topic(wire, link):
    peer = wire[1]
    send(peer, '{"a": 1, "topic": "mine", "b": 2}', '{"a": 1}')
    settle(link, peer)
    got = history(link)
    assert got[:2] == [{"a": 1, "topic": TOPIC, "b": 2}, {"a": 1, "topic": TOPIC}]
    assert [list(m) for m in got[:2]] == [["a", "topic", "b"], ["a", "topic"]]


def test_read_takes_the_latest_and_the_history_keeps_all(wire, link):
    peer = wire[1]
    send(peer, '{"n": 1}', '{"n": 2}')
    mark = settle(link, peer)
    send(peer, '{"n": 3}', '{"n": 4}')
    assert wait_until(lambda: link.read() == {"n": 4, "topic": TOPIC})
    assert link.read() is None
    assert history(link) == [{"n": 1, "topic": TOPIC}, {"n": 2, "topic": TOPIC}, mark,
                             {"n": 3, "topic": TOPIC}, {"n": 4, "topic": TOPIC}]


def test_history_keeps_at_most_101(wire, link):
    peer = wire[1]
    send(peer, *['{"n": %d}' % n for n in range(1, 103)])
    assert wait_until(lambda: link.read() == {"n": 102, "topic": TOPIC})
    assert [m["n"] for m in history(link)] == list(range(2, 103))


def test_clear_forgets_both(wire, link):
    peer = wire[1]
    send(peer, '{"n": 1}')
    assert wait_until(lambda: link.readFirstPacket() is not None)  # so the slot holds it
    link.clearReadPacket()
    assert link.read() is None
    send(peer, '{"n": 2}')
    settle(link, peer)
    link.clearReadPacket()
    assert link.readFirstPacket() is None
    send(peer, '{"n": 3}')
    assert wait_until(lambda: link.read() == {"n": 3, "topic": TOPIC})
    assert history(link) == [{"n": 3, "topic": TOPIC}]


@pytest.mark.parametrize("payload, lines", [
    (b"null", 0),
    (b"[1, 2]", 1),
    (b"5", 1),
    (b'"text"', 1),
    (b"not json", 1),
    (b"", 1),
    (b"\xff\xfe{}", 0),
])
def test_payloads_that_are_no_object_are_not_kept(wire, link, log, payload, lines):
    peer = wire[1]
    send(peer, '{"before": 1}')
    first = settle(link, peer)
    log.clear()
    send(peer, payload)
    second = settle(link, peer)
    assert log.count("error in CommonKit.strToJson()") == lines
    assert history(link) == [{"before": 1, "topic": TOPIC}, first, second]


def first_read(link):
    got = []
    assert wait_until(lambda: got.append(link.read()) or got[-1] is not None)
    return got[-1]


def test_callers_get_messages_of_their_own(wire, link):
    peer = wire[1]
    send(peer, '{"deep": {"list": [1, {"x": 1}]}}')
    first = first_read(link)
    first["deep"]["list"][1]["x"] = "changed"
    first["deep"]["list"].append("more")
    kept = link.readFirstPacket()
    assert kept == {"deep": {"list": [1, {"x": 1}]}, "topic": TOPIC}
    send(peer, '{"deep": {"list": [2]}}')
    assert first_read(link) == {"deep": {"list": [2]}, "topic": TOPIC}
    kept["deep"]["list"].append("mine")
    assert link.readFirstPacket() == {"deep": {"list": [2]}, "topic": TOPIC}
    assert kept == {"deep": {"list": [1, {"x": 1}, "mine"]}, "topic": TOPIC}


def test_readers_in_several_threads_take_each_message_once(wire, link):
    peer = wire[1]
    taken = [[] for _ in range(3)]
    done = threading.Event()

    def reader(out):
        while not done.is_set():
            m = link.readFirstPacket()
            if m is None:
                time.sleep(0.001)  # callers poll
            else:
                out.append(m["n"])

    threads = [threading.Thread(target=reader, args=(out,), daemon=True) for out in taken]
    for t in threads:
        t.start()
    try:
        send(peer, *['{"n": %d}' % n for n in range(200)])
        assert wait_until(lambda: sum(map(len, taken)) == 200, 10)
    finally:
        done.set()
        for t in threads:
            t.join(5)
    everything = sorted(n for out in taken for n in out)
    assert everything == list(range(200))
    assert all(out == sorted(out) for out in taken)
