"""A real MQTT broker for tests: mosquitto with a TLS listener on 127.0.0.1.

    pki = Pki()                       # made once per process: default_pki()
    broker = MqttBroker()             # a free port, the trusted server certificate
    broker.start()
    broker.trust()                    # SSL_CERT_FILE=<the test CA> for this process
    with trusted_broker() as broker:  # the two above, undone at the end
    peer = broker.client(["a/#"])     # a connected paho client (MqttClient)
    peer.publish("a/b", '{"x": 1}')
    broker.restart()                  # stops and starts again on the same port
    broker.stop()

Certificates are made at run time (python3-cryptography): a test CA, a server
certificate for localhost / 127.0.0.1 signed by it, a server certificate for
another host name signed by it (server="wrong-host"), and a server certificate
for localhost signed by a second CA that nobody trusts (server="untrusted").
The broker takes no anonymous clients: one user with a password file made by
mosquitto_passwd.  Every wait is bounded.

This module does not depend on pytest or on any conftest.
"""

import atexit
import contextlib
import datetime
import ipaddress
import os
import pathlib
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"
HOST = "127.0.0.1"


def wait_until(cond, timeout=5.0, step=0.01):
    """Poll cond until it gives a true value or the time is up; its last value."""
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _listening(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.2):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- certificates

def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write(path, key, cert):
    path.with_suffix(".key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()))
    path.with_suffix(".crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    os.chmod(path.with_suffix(".key"), 0o600)


def _certificate(subject, key, issuer, issuer_key, ca, names=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
            key_encipherment=False, data_encipherment=False, key_agreement=False,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        alt = [x509.IPAddress(ipaddress.ip_address(n)) if n[0].isdigit() else x509.DNSName(n)
               for n in names]
        builder = (builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                  critical=False))
    return builder.sign(issuer_key, hashes.SHA256())


class Pki:
    """Certificates in a private directory.  ca_file is the CA that clients
    trust; servers[kind] = (cert file, key file) for kind "good",
    "wrong-host" and "untrusted"."""

    def __init__(self, directory=None):
        self.dir = pathlib.Path(directory or tempfile.mkdtemp(prefix="qor-mqtt-pki-"))
        ca_key, other_key = _key(), _key()
        ca = _certificate("Qor Test CA", ca_key, "Qor Test CA", ca_key, ca=True)
        other = _certificate("Untrusted Test CA", other_key, "Untrusted Test CA", other_key, ca=True)
        _write(self.dir / "ca", ca_key, ca)
        _write(self.dir / "untrusted-ca", other_key, other)
        self.ca_file = str(self.dir / "ca.crt")
        self.untrusted_ca_file = str(self.dir / "untrusted-ca.crt")
        self.servers = {}
        for kind, issuer, issuer_key, names in (
                ("good", "Qor Test CA", ca_key, ("localhost", HOST)),
                ("wrong-host", "Qor Test CA", ca_key, ("wrong.example",)),
                ("untrusted", "Untrusted Test CA", other_key, ("localhost", HOST))):
            key = _key()
            cert = _certificate(names[0], key, issuer, issuer_key, ca=False, names=names)
            _write(self.dir / kind, key, cert)
            self.servers[kind] = (str(self.dir / f"{kind}.crt"), str(self.dir / f"{kind}.key"))


# brokers still running when the process ends are stopped then
_running = set()


@atexit.register
def _stop_all():
    for broker in list(_running):
        broker.stop()


_default_pki = None
_pki_lock = threading.Lock()


def default_pki():
    """The process's shared certificates (made on first use)."""
    global _default_pki
    with _pki_lock:
        if _default_pki is None:
            _default_pki = Pki()
            atexit.register(shutil.rmtree, _default_pki.dir, True)
        return _default_pki


# ---------------------------------------------------------------- broker

class MqttBroker:
    """One mosquitto process with a TLS listener on 127.0.0.1:port, users from a
    password file, no anonymous clients, no persistence."""

    def __init__(self, server="good", user="qor-user", password="qor-secret-pw", pki=None,
                 port=None, options=()):
        self.pki = pki or default_pki()
        self.server = server
        self.options = list(options)  # further mosquitto.conf lines
        self.host = HOST
        self.port = port
        self.user, self.password = user, password
        self.ca_file = self.pki.ca_file
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qor-mqtt-broker-"))
        self._proc = None
        passwd = self.dir / "passwd"
        subprocess.run([MOSQUITTO_PASSWD, "-c", "-b", str(passwd), user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        os.chmod(passwd, 0o600)

    # -- life
    def _config(self):
        cert, key = self.pki.servers[self.server]
        lines = [
            "per_listener_settings false",
            "allow_anonymous false",
            f"password_file {self.dir / 'passwd'}",
            "persistence false",
            f"user {pwd.getpwuid(os.getuid()).pw_name}",
            "log_dest stderr",
            "log_type error",
            "log_type warning",
            f"listener {self.port} {HOST}",
            f"cafile {self.ca_file}",
            f"certfile {cert}",
            f"keyfile {key}",
        ] + self.options
        path = self.dir / "mosquitto.conf"
        path.write_text("\n".join(lines) + "\n")
        return path

    def start(self, timeout=5.0):
        """Start the broker; with no port yet, on a free one (tried again on
        another port if it was taken meanwhile); returns self."""
        if self._proc is not None:
            return self
        for _ in range(5):
            fixed = self.port is not None
            if not fixed:
                self.port = free_port()
            if self._launch(timeout if fixed else 2.0):
                return self
            if not fixed:
                self.port = None
        raise RuntimeError(f"mosquitto did not start: {self._log_tail()}")

    def _launch(self, timeout):
        conf = self._config()
        end = time.monotonic() + timeout
        while True:
            log = open(self.dir / "mosquitto.log", "ab")
            self._proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=log,
                                          stdin=subprocess.DEVNULL)
            log.close()
            if wait_until(lambda: self._proc.poll() is not None or _listening(self.port),
                          max(0.1, end - time.monotonic())):
                if self._proc.poll() is None:
                    _running.add(self)
                    return True
            self._kill()
            if time.monotonic() > end:
                return False
            time.sleep(0.1)  # the port may still be held by the last run: try again

    def stop(self):
        """Stop the broker (its clients lose their connection)."""
        self._kill()

    def _kill(self):
        _running.discard(self)
        proc, self._proc = self._proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)

    def restart(self, pause=0.0):
        """Stop, wait `pause` seconds, start again on the same port."""
        self.stop()
        if pause:
            time.sleep(pause)
        return self.start()

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _log_tail(self):
        try:
            return (self.dir / "mosquitto.log").read_text(errors="replace")[-2000:]
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- clients
    def trust(self):
        """Make this process trust the test CA through OpenSSL's standard
        SSL_CERT_FILE variable; returns the previous value (or None)."""
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = self.ca_file
        return previous

    def client(self, topics=(), user=None, password=None, timeout=5.0):
        """A paho client connected over TLS (trusting the test CA) and
        subscribed to topics with QoS 1; close() it when done."""
        return MqttClient(self, topics, self.user if user is None else user,
                          self.password if password is None else password, timeout)


@contextlib.contextmanager
def trusted_broker(**kwargs):
    """A started MqttBroker(**kwargs) whose CA this process trusts while the
    block runs (SSL_CERT_FILE is put back afterwards); closed at the end."""
    broker = MqttBroker(**kwargs).start()
    previous = broker.trust()
    try:
        yield broker
    finally:
        if previous is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = previous
        broker.close()


class MqttClient:
    """A paho MQTT client (TLS, the broker's user) running its own network
    loop; messages received are kept as (topic, payload bytes) in `messages`
    and their (qos, retain) in `flags`."""

    def __init__(self, broker, topics, user, password, timeout):
        import paho.mqtt.client as paho

        self.messages = []
        self.flags = []
        self._cond = threading.Condition()
        self._acked = set()
        self._connected = threading.Event()
        self.rc = None
        self._paho = paho
        c = self.paho = paho.Client(protocol=paho.MQTTv311)
        c.tls_set_context(ssl.create_default_context(cafile=broker.ca_file))
        c.username_pw_set(user, password)
        c.on_connect = self._on_connect
        c.on_message = self._on_message
        c.on_subscribe = self._on_subscribe
        c.connect(broker.host, broker.port)
        c.loop_start()
        if not self._connected.wait(timeout) or self.rc != 0:
            self.close()
            raise RuntimeError(f"paho client could not connect (rc={self.rc})")
        mids = [c.subscribe(t, qos=1)[1] for t in topics]
        if not wait_until(lambda: all(m in self._acked for m in mids), timeout):
            self.close()
            raise RuntimeError("subscriptions not acknowledged")

    def _on_connect(self, client, userdata, flags, rc):
        self.rc = rc
        self._connected.set()

    def _on_subscribe(self, client, userdata, mid, granted):
        with self._cond:
            self._acked.add(mid)

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self.messages.append((msg.topic, msg.payload))
            self.flags.append((msg.qos, bool(msg.retain)))
            self._cond.notify_all()

    def publish(self, topic, payload, qos=1, timeout=5.0):
        """Publish and wait until the broker has acknowledged it (QoS 1)."""
        info = self.paho.publish(topic, payload, qos=qos)
        if qos:
            info.wait_for_publish(timeout)
        return info

    def wait_for(self, count, timeout=5.0):
        """Wait until `count` messages have arrived; the messages so far."""
        end = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < count and time.monotonic() < end:
                self._cond.wait(max(0.0, end - time.monotonic()))
            return list(self.messages)

    def close(self):
        self.paho.disconnect()
        self.paho.loop_stop()
