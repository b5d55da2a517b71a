"""BrokerLink against the paho Python client on the same mosquitto broker (TLS,
127.0.0.1), in the same run, with a 100-byte JSON message:

  write rate       BrokerLink.write vs paho publish (QoS 1), calls per second
  delivery rate    QoS 1 messages per second from a publisher to a receiver in
                   this process, until the receiver has handled the last one
  receive rate     messages per second handled by the receiver while three
                   publisher processes flood its topic

The paho receiver does what the link's handler does, in Python: decode the
payload, parse it as JSON, set "topic", keep it as the latest message and a
deep copy at the end of a history of at most 101.

    QOR_INSTALL=install /usr/bin/python3 bench/bench_broker.py [messages]
"""

import collections
import copy
import json
import multiprocessing
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT / "tests" / "links", ROOT / "host", ROOT / os.environ.get("QOR_INSTALL", "install")):
    sys.path.insert(0, str(p))

import paho.mqtt.client as paho  # noqa: E402

from mqtt_peer import MqttBroker, wait_until  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.variable.brokerLink import BrokerLink  # noqa: E402

HulLog.echo = False


def message(n):
    text = json.dumps({"id": n, "kind": "status", "cell": "A1", "pad": ""})
    return text[:-2] + "x" * (100 - len(text)) + '"}'


assert len(message(1)) == 100


class PahoReceiver:
    """The usual Python client doing the link's work on each message."""

    def __init__(self, broker, topic):
        self.latest, self.history = None, collections.deque()
        self.lock = threading.Lock()
        self.client = client(broker)
        self.client.on_message = self.on_message
        self.client.subscribe(topic, qos=1)

    def on_message(self, c, userdata, msg):
        try:
            obj = json.loads(msg.payload.decode("utf-8"))
        except ValueError:
            return
        if not isinstance(obj, dict):
            return
        obj["topic"] = msg.topic
        kept = copy.deepcopy(obj)
        with self.lock:
            self.latest = obj
            if len(self.history) > 100:
                self.history.popleft()
            self.history.append(kept)

    def read(self):
        with self.lock:
            latest, self.latest = self.latest, None
        return latest

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def client(broker):
    import ssl

    c = paho.Client(protocol=paho.MQTTv311)
    c.tls_set_context(ssl.create_default_context(cafile=broker.ca_file))
    c.username_pw_set(broker.user, broker.password)
    connected = threading.Event()
    c.on_connect = lambda *a: connected.set()
    c.connect(broker.host, broker.port)
    c.loop_start()
    assert connected.wait(5)
    return c


def link_of(broker, topics):
    link = BrokerLink(None)
    before = HulLog.lines.count("MQTT Subscribed")
    link.connect(broker.host, broker.port, broker.user, broker.password, list(topics))
    assert wait_until(lambda: HulLog.lines.count("MQTT Subscribed") == before + len(topics))
    return link


def wait_for_last(read, last, timeout=120):
    """Polls read() every 0.5 ms until it gives the message with id `last`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = read()
        if m is not None and m.get("id") == last:
            return True
        time.sleep(0.0005)
    return False


# ---------------------------------------------------------------- measures

def write_rate(publish, count):
    payloads = [message(n) for n in range(count)]
    start = time.perf_counter()
    for p in payloads:
        publish(p)
    return count / (time.perf_counter() - start)


def delivery_rate(publish, read, count):
    payloads = [message(n) for n in range(count)]
    start = time.perf_counter()
    for p in payloads:
        publish(p)
    assert wait_for_last(read, count - 1), "the last message did not arrive"
    return count / (time.perf_counter() - start)


def flood(ca, host, port, user, password, topic, first, count, go, done):
    os.environ["SSL_CERT_FILE"] = ca

    class B:
        pass

    b = B()
    b.ca_file, b.host, b.port, b.user, b.password = ca, host, port, user, password
    c = client(b)
    go.wait()
    infos = [c.publish(topic, message(n), qos=1) for n in range(first, first + count)]
    for info in infos:
        info.wait_for_publish(60)
    done.set()
    c.disconnect()
    c.loop_stop()


def receive_rate(broker, topic, read, count, marker_client, publishers=6):
    """Messages per second handled by the receiver while separate processes
    publish: timed from the start signal until the receiver has handled a
    marker published once the broker has taken every other message (the
    broker hands one receiver its messages in the order it took them)."""
    ctx = multiprocessing.get_context("spawn")
    go = ctx.Event()
    share = count // publishers
    dones = [ctx.Event() for _ in range(publishers)]
    procs = [ctx.Process(target=flood, args=(broker.ca_file, broker.host, broker.port, broker.user,
                                             broker.password, topic, i * share, share, go, done),
                         daemon=True) for i, done in enumerate(dones)]
    for p in procs:
        p.start()
    time.sleep(1.5)  # the publishers connect
    start = time.perf_counter()
    go.set()
    for done in dones:
        assert done.wait(120), "a publisher did not finish"
    marker_client.publish(topic, message(-1), qos=1)
    handled = wait_for_last(read, -1)
    elapsed = time.perf_counter() - start
    for p in procs:
        p.join(30)
    assert handled, "the marker did not arrive"
    return (publishers * share + 1) / elapsed


def median_pair(measure_ours, measure_theirs, rounds):
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(measure_ours())
        theirs.append(measure_theirs())
    return statistics.median(ours), statistics.median(theirs)


def report(name, ours, theirs):
    print(f"{name:<34} BrokerLink {ours:>10.0f}/s   paho {theirs:>10.0f}/s   ratio {ours / theirs:5.2f}", flush=True)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = 3
    # no cap on the messages the broker queues for a slow receiver
    broker = MqttBroker(options=["max_queued_messages 0"]).start()
    broker.trust()
    try:
        # write rate: publishing into a topic nobody reads
        link = link_of(broker, [])
        pc = client(broker)
        report("write (QoS 1, 100-byte JSON)", *median_pair(
            lambda: write_rate(lambda p: link.write("bench/w", p), count),
            lambda: write_rate(lambda p: pc.publish("bench/w", p, qos=1), count), rounds))
        time.sleep(1.0)  # let both drain

        # end-to-end delivery in this process
        receiver = link_of(broker, ["bench/d1"])
        paho_receiver = PahoReceiver(broker, "bench/d2")
        time.sleep(0.5)
        report("delivery (QoS 1, end to end)", *median_pair(
            lambda: delivery_rate(lambda p: link.write("bench/d1", p), receiver.read, count),
            lambda: delivery_rate(lambda p: pc.publish("bench/d2", p, qos=1), paho_receiver.read,
                                  count), rounds))

        # receiving while other processes publish
        report("receive (handled by the receiver)", *median_pair(
            lambda: receive_rate(broker, "bench/d1", receiver.read, count * 3, pc),
            lambda: receive_rate(broker, "bench/d2", paho_receiver.read, count * 3, pc), rounds))
        paho_receiver.close()
        pc.disconnect()
        pc.loop_stop()
        link.disconnect()
        receiver.disconnect()
    finally:
        broker.close()


if __name__ == "__main__":
    main()
