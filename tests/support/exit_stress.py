#!/usr/bin/python3
"""Exit stress: many child interpreters, each ending at a random moment while
the runtime's threads and host threads are busy in our code.

    /usr/bin/python3 tests/support/exit_stress.py --per-family 300 [--family NAME ...]
                     [--mode NAME ...] [--jobs 4] [--seed N] [--timeout 60] [--cores]
                     [--out DIR]

Every child sets up one family's activity in one of the family's modes
(FAMILIES), sleeps a uniformly random delay (0 .. 0.9 s) and ends, by
falling off the end or by sys.exit(0).  In the modes that meet the set-up
the children end while it is still under way (it runs on a daemon thread,
or the exit timer starts before the runtime has connected), 0 .. 0.1 s in.
A child is bad when it exits with a code other than 0 (a signal included),
does not end within the time-out, or writes a fatal-error report, a
sanitizer report (on a sanitizer build) or a traceback to stderr.

The peers (a mosquitto broker with TLS, the simulated BlueZ on a private
D-Bus) start once per run and serve every child; one paho client feeds the
children's subscriptions (order lists for the relays, readings for the
links and programs) for the whole run.

--cores lets children dump core (each in a directory of its own) and puts a
gdb backtrace of the crashed thread in the report; --out keeps the code of
every bad child there, so it can be run again (e.g. under gdb).
"""

import argparse
import collections
import concurrent.futures
import itertools
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALL = ROOT / os.environ.get("QOR_INSTALL", "install")
HOST = ROOT / "host"
KITS = [ROOT / "tests" / d for d in ("links", "manager", "engine")]
for p in [HOST, INSTALL, *KITS]:
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
MAX_DELAY = 0.9
STORE, PRINTER = 101, 202  # every relay of the run takes the fed order lists

import test_exit_with_new_modules as exits  # noqa: E402  (its set-ups)

# ---------------------------------------------------------------- child code

PREAMBLE = r"""
import json, os, queue, socket, sys, threading, time
sys.path[:0] = {paths!r}
from Qor.hulutils.log import HulLog
HulLog.echo = False
from Qor.data.mainData import MainData
CID = {cid}

def wait(cond, timeout=20.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "set-up did not finish"
        time.sleep(0.005)

def forever(fn, *args, pause=0.0):
    def run():
        while True:
            fn(*args)
            if pause:
                time.sleep(pause)
    threading.Thread(target=run, daemon=True).start()

def listener():
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen()
    return srv

def on_event(*args):  # link events call back into Python
    json.dumps([repr(a) for a in args])
"""

# a set-up whose last step is still under way when the exit timer starts
BACKGROUND = r"""
threading.Thread(target=exec, args=({setup!r}, globals()), daemon=True, name="setup").start()
"""

ENDING = r"""
time.sleep({delay!r})
{stop}
{ending}
"""

RUNNING = "MainData.isRunningZANProgram = True\n"
PROGRAM_ENDS = "MainData.isRunningZANProgram = False"

RELAY = r"""
from Qor.manager.TillRelay import TillRelay
TillRelay.configure(brokerAddr="127.0.0.1", brokerPort={port}, brokerUserId={user!r},
                    brokerUserPW={password!r})
relay = TillRelay(1)
relay.startOXACommunication({store}, {printer})
"""

RELAY_FLOWING = RELAY + r"""
wait(lambda: relay.orderHandler.getOrderCount() > 0)  # fed orders arrive, are acknowledged
forever(relay.publishOXAOrderRequest, 1, pause=0.0005)
forever(relay.publishOXAPrintData, 1, 1000, pause=0.001)
"""

BROKER = r"""
from Qor.variable.brokerLink import BrokerLink
links = []
for i in range(3):
    link = BrokerLink(on_event)
    link.connect("127.0.0.1", {port}, {user!r}, {password!r},
                 ["stress/feed", "stress/" + str(CID) + "/#"])
    links.append(link)
wait(lambda: all(l.isConnected() for l in links))
for i, link in enumerate(links):
    forever(link.write, "stress/" + str(CID) + "/" + str(i), '{{"n": [1, 2, {{"k": "v"}}]}}',
            pause=0.0002)
    forever(link.read)
    forever(link.readFirstPacket)
wait(lambda: all(l.readFirstPacket() is not None for l in links))
"""

BROKER_CONNECTING = r"""
from Qor.variable.brokerLink import BrokerLink
links = []
def connect():
    link = BrokerLink(on_event)
    links.append(link)
    link.connect("127.0.0.1", {port}, {user!r}, {password!r}, ["stress/feed"])
    forever(link.read)
for _ in range(3):
    threading.Thread(target=connect, daemon=True).start()
"""

RADIO = r"""
from Qor.variable.radioLink import RadioLink
link = RadioLink(on_event)
link.connect({address!r}, "any service", {characteristic!r}, "any")
wait(link.isConnected)
forever(link.write, "01", pause=0.0005)
forever(link.read)
"""

RADIO_CONNECTING = r"""
from Qor.variable.radioLink import RadioLink
link = RadioLink(on_event)
link.connect({address!r}, "any service", {characteristic!r}, "any")
forever(link.isConnected)
"""

PANEL = exits.PANEL_CONNECTED + r"""
c.settimeout(None)
taken = threading.Event()
def consume():
    while True:
        main.get()
        taken.set()
threading.Thread(target=consume, daemon=True).start()
def client():
    # one object per read of the server: the next goes once the host has
    # taken the last from its queue
    try:
        while True:
            taken.clear()
            c.sendall(b'{{"n": 1, "text": "client"}}')
            taken.wait(5)
    except OSError:
        pass  # the server closed
threading.Thread(target=client, daemon=True).start()
def drain():
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass
threading.Thread(target=drain, daemon=True).start()
data = {{"rows": [{{"id": i, "name": "row " + str(i), "values": list(range(8))}} for i in range(20)]}}
for _ in range(3):
    forever(server.writeCommData, data)
"""

PANEL_OPENING = r"""
from Qor.manager.panelServer import PanelServer
main = queue.Queue()
server = PanelServer(main)
probe = listener(); port = probe.getsockname()[1]; probe.close()
server.openServer("127.0.0.1", port)
forever(server.writeCommData, {{"n": 2}})
forever(main.get)
def client():
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=2)
            c.sendall(b'{{"n": 1}}')
        except OSError:
            time.sleep(0.005)
threading.Thread(target=client, daemon=True).start()
"""

# the host closes the server before it leaves; the writers run on
PANEL_CLOSES = "MainData.isTerminatedFOBProcess = True; server.closeServer()"

ENGINE = r"""
import engine_kit as ek, conductor_kit as kit
from Qor.manager.flowConductor import FlowConductor
from Qor.const.programVarType import ProgramVarType as VT
from Qor.const.loopType import LoopType
srv = listener()
def echo(c):
    try:
        while True:
            data = c.recv(4096)
            if not data:
                return
            c.sendall(data)
    except OSError:
        pass
def serve():
    while True:
        c, _ = srv.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
out = "stress/" + str(CID) + "/out"
prog = [ek.loop([
    ek.write(VT.TYPE_MQTT, "mq", WRITE_MQTT_PUBLISH_TOPIC=out, WRITE_VAR_VALUE="{{'cmd': 'heat'}}"),
    ek.read(VT.TYPE_MQTT, "temp", "mq", READ_VAR_MQTT_KEY_LIST=["data", "temp"],
            READ_VAR_MQTT_VALUE_TYPE="float"),
    ek.write(VT.TYPE_TCP_IP, "dev", WRITE_VAR_VALUE="hello"),
    ek.read(VT.TYPE_TCP_IP, "got", "dev"),
    ek.assign("x", 1, op="+"),
], kind=LoopType.ALWAYS)]
events = [kit.event(cycle=0.002, when=("x", ">", 0), children=[ek.assign("y", 1, op="+")])]
variables = [
    kit.link_var(VT.TYPE_MQTT, "mq", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT={port},
                 VAR_MQTT_USER_NAME={user!r}, VAR_MQTT_USER_PW={password!r},
                 VAR_MQTT_SUBSCRIBE_TOPIC="[stress/feed," + out + "]"),
    kit.link_var(VT.TYPE_TCP_IP, "dev", VAR_IP_ADDR="127.0.0.1", VAR_IP_PORT=srv.getsockname()[1]),
    kit.value_var("temp", 0), kit.value_var("got", None), kit.value_var("x", 0),
    kit.value_var("y", 0)]
doc = kit.program(prog=ek.numbered(prog), events=ek.numbered(events), variables=variables)
FlowConductor(queue.Queue(), None).playProgram(doc)
"""

ENGINE_RUNNING = ENGINE + r"""
wait(lambda: "[100%] Program Node Run" in list(HulLog.lines))
"""

# the program thread sets the flag once its indexing is done; the host
# clears it after that, as a host's stop button would
ENGINE_ENDS = "wait(lambda: MainData.isRunningZANProgram is True); " + PROGRAM_ENDS

CALLER_OXA = r"""
from Qor.manager.deviceCaller import DeviceCaller
from Qor.manager.TillRelay import TillRelay
TillRelay.configure(brokerAddr="127.0.0.1", brokerPort={port}, brokerUserId={user!r},
                    brokerUserPW={password!r})
dc = DeviceCaller()
threading.Thread(target=dc.runOXACommunication, args=({store}, {printer}), daemon=True).start()
def take():
    while True:
        try:
            order = dc.getOXAOrder()
        except AttributeError:  # no relay yet
            time.sleep(0.001)
            continue
        if order[0] == -1:
            time.sleep(0.0005)
        else:
            dc.sendPrintData(order[0], order[2][0])
            dc.setOXAOrderMakeDone(order[0])
threading.Thread(target=take, daemon=True).start()
"""

# the collision peer's set-up of the exit tests, then host threads asking
CALLER_KELT = exits.CALLER + r"""
forever(dc.getKELTCollsion)
"""

# mode: name, set-up, the steps the host may take before it leaves (one is
# picked per child), whether the host raises the running flag first, the
# set-up on a daemon thread, a BLE device needed, its connect delay, the
# longest exit delay (modes that meet the set-up use a short one: the
# set-up's own steps take a few milliseconds on loopback)
Mode = collections.namedtuple(
    "Mode", "name setup stops running background ble connect_delay max_delay",
    defaults=(True, False, False, 0.0, MAX_DELAY))
EARLY = 0.1

FAMILIES = {
    "relay": [
        Mode("running", RELAY_FLOWING, [PROGRAM_ENDS, ""]),
        Mode("starting", RELAY, [PROGRAM_ENDS, ""], background=True, max_delay=EARLY),
    ],
    "broker": [
        Mode("traffic", BROKER, [PROGRAM_ENDS, ""]),
        Mode("connecting", BROKER_CONNECTING, [PROGRAM_ENDS, ""], max_delay=EARLY),
    ],
    "radio": [
        Mode("connected", RADIO, [PROGRAM_ENDS, ""], ble=True),
        Mode("connecting", RADIO_CONNECTING, [PROGRAM_ENDS, ""], ble=True, connect_delay=0.5),
    ],
    "panel": [
        Mode("client", PANEL, [PANEL_CLOSES], running=False),
        Mode("opening", PANEL_OPENING, [PANEL_CLOSES], running=False, max_delay=EARLY),
    ],
    "engine": [
        Mode("running", ENGINE_RUNNING, [ENGINE_ENDS], running=False),
        Mode("starting", ENGINE, [ENGINE_ENDS], running=False, max_delay=2 * EARLY),
    ],
    "caller": [
        # the host's daemon thread starts the relay while another takes
        # orders; the host leaves 0 .. 0.9 s later
        Mode("oxa", CALLER_OXA, [PROGRAM_ENDS, ""]),
        Mode("oxa-early", CALLER_OXA, [PROGRAM_ENDS, ""], max_delay=EARLY),
        Mode("kelt", CALLER_KELT, [PROGRAM_ENDS]),
        Mode("kelt-starting", CALLER_KELT, [PROGRAM_ENDS], background=True, max_delay=EARLY),
    ],
}

# ---------------------------------------------------------------- verdicts

FATAL = ("Fatal Python error", "terminate called", "Segmentation fault", "AddressSanitizer",
         "runtime error:", "Traceback (most recent call last)", "Exception ignored",
         "core dumped")


def verdict(returncode, stderr, timed_out):
    """None for a good child, else a short reason."""
    if timed_out:  # a set-up that failed leaves its traceback (and non-daemon threads)
        return "hang after a traceback" if "Traceback" in stderr else "hang"
    if returncode < 0:
        try:
            return signal.Signals(-returncode).name
        except ValueError:
            return f"signal {-returncode}"
    if returncode != 0:
        return f"exit code {returncode}"
    for marker in FATAL:
        if marker in stderr:
            return marker
    return None


# ---------------------------------------------------------------- peers

class Peers:
    """The broker, the simulated BlueZ and the feeder of the whole run."""

    def __init__(self, families):
        from mqtt_peer import MqttBroker

        self.env = dict(os.environ)
        self.broker = MqttBroker().start()
        self.env["SSL_CERT_FILE"] = self.broker.ca_file
        self.bluez = None
        if any(m.ble for f in families for m in FAMILIES[f]):
            from bluez_peer import BluezPeer
            self.bluez = BluezPeer()
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bluez.address
        self._ble_lock = threading.Lock()
        self._stop = threading.Event()
        self._feeder = self.broker.client()
        self._feed_thread = threading.Thread(target=self._feed, daemon=True, name="feeder")
        self._feed_thread.start()

    def _feed(self):
        from Qor.const.oxaJsonKeyword import OXAJsonKeyword as K

        order_ids = itertools.count(1)
        paho = self._feeder.paho
        reading = json.dumps({"data": {"temp": 21.5}, "id": "kettle"})
        while not self._stop.wait(0.01):
            orders = [{K.KEY_ORDER_ID: i, K.KEY_ORDER_DETAILS: [1000, 1001], K.KEY_ORDER_NUMBER: i,
                       K.KEY_PHONE: "01012345678", K.KEY_PRINT_TYPE: "text"}
                      for i in itertools.islice(order_ids, 2)]
            paho.publish(f"{K.TOPIC_OXA_SERVER}/{STORE}", json.dumps(
                {K.KEY_CODE: K.VALUE_CODE_ORDER_LIST_RES, K.KEY_DATA: {K.KEY_ORDER_LIST: orders}}))
            paho.publish("stress/feed", reading)

    def device(self, n, connect_delay):
        with self._ble_lock:
            dev = self.bluez.device(f"C0:FF:EE:{n >> 16 & 255:02X}:{n >> 8 & 255:02X}:{n & 255:02X}")
            dev.reply(b"\x01", b"\xaa\xbb")
            if connect_delay:
                dev.delay("Connect", connect_delay)
        return dev

    def close(self):
        self._stop.set()
        self._feed_thread.join(5)
        self._feeder.close()
        if self.bluez:
            self.bluez.stop()
        self.broker.close()


# ---------------------------------------------------------------- children

Child = collections.namedtuple("Child", "family cid mode delay ending stop code")


def make_child(peers, family, index, cid, rng, modes=None):
    """The index-th child of the family (its modes, or those named in
    `modes`, take turns); cid is unique in the run (topics, BLE addresses)."""
    chosen = [m for m in FAMILIES[family] if not modes or m.name in modes]
    mode = chosen[index % len(chosen)]
    fields = dict(port=peers.broker.port, user=peers.broker.user, password=peers.broker.password,
                  store=STORE, printer=PRINTER, address="", characteristic="")
    if mode.ble:
        dev = peers.device(cid, mode.connect_delay)
        fields.update(address=dev.address, characteristic=dev.characteristic)
    setup = mode.setup.format(**fields)
    delay = round(rng.uniform(0.0, mode.max_delay), 3)
    ending = rng.choice(["pass", "sys.exit(0)"])
    stop = rng.choice(mode.stops)
    paths = [str(HOST), str(INSTALL)] + [str(k) for k in KITS]
    code = PREAMBLE.format(paths=paths, cid=cid) + (RUNNING if mode.running else "")
    code += BACKGROUND.format(setup=setup) if mode.background else setup
    code += ENDING.format(delay=delay, stop=stop, ending=ending)
    return Child(family, cid, mode.name, delay, ending, stop, code)


def _core_limit():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def backtrace(core):
    """gdb's backtrace of the thread that crashed (and a short one of every
    thread) from a core file."""
    if not shutil.which("gdb"):
        return "(no gdb)"
    r = subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt 40", "-ex", "thread apply all bt 12",
                        PYTHON, str(core)], capture_output=True, text=True, timeout=300)
    return r.stdout[:16000]  # the crashed thread first


def run_child(peers, child, timeout, work, cores):
    cwd = None
    if cores:
        cwd = pathlib.Path(tempfile.mkdtemp(prefix=f"{child.family}-{child.cid}-", dir=work))
    start = time.monotonic()
    proc = subprocess.Popen([PYTHON, "-c", child.code], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, errors="replace", env=peers.env,
                            cwd=cwd, preexec_fn=_core_limit if cores else None)
    timed_out = False
    try:
        _, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        proc.kill()
        _, stderr = proc.communicate()
    bad = verdict(proc.returncode, stderr, timed_out)
    result = {"child": child, "bad": bad, "stderr": stderr, "seconds": time.monotonic() - start,
              "backtrace": None}
    if cwd is not None:
        found = sorted(cwd.glob("core*"))
        if bad and found:
            result["backtrace"] = backtrace(found[0])
        shutil.rmtree(cwd, ignore_errors=True)
    return result


def run(families, per_family, jobs=4, seed=None, timeout=60.0, cores=False, out=None,
        peers=None, progress=None, modes=None):
    """Runs per_family children of each family, at most `jobs` at a time;
    {family: [result, ...]} with bad results first."""
    seed = random.randrange(1 << 30) if seed is None else seed
    rng = random.Random(seed)
    own_peers = peers is None
    peers = peers or Peers(families)
    work = pathlib.Path(tempfile.mkdtemp(prefix="qor-exit-stress-"))
    results = {f: [] for f in families}
    try:
        # the families interleave so that each meets the others' load alike
        order = [(f, i) for i in range(per_family) for f in families]
        children = [make_child(peers, f, i, cid, rng, modes) for cid, (f, i) in enumerate(order, 1)]
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(run_child, peers, c, timeout, work, cores) for c in children]
            for fut in concurrent.futures.as_completed(futures):
                r = fut.result()
                results[r["child"].family].append(r)
                if r["bad"] and out:
                    keep(out, r)
                if progress:
                    progress(r)
    finally:
        if own_peers:
            peers.close()
        shutil.rmtree(work, ignore_errors=True)
    for f in results:
        results[f].sort(key=lambda r: (r["bad"] is None, r["child"].cid))
    return seed, results


def keep(out, r):
    c = r["child"]
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    stem = out / f"{c.family}-{c.mode}-{c.cid}"
    stem.with_suffix(".py").write_text(c.code)
    stem.with_suffix(".stderr").write_text(r["stderr"] + "\n" + (r["backtrace"] or ""))


def excerpt(text, limit=2500):
    """The part of a child's stderr worth reading: from the first fatal
    marker (with a little before it), cut to limit."""
    at = min([i for i in (text.find(m) for m in FATAL) if i >= 0], default=0)
    return text[max(0, at - 300):][:limit]


def report(seed, results, show=2):
    lines = [f"seed {seed}"]
    lines.append(f"{'family':<10} {'children':>8} {'bad':>5}  by mode (bad/run)  kinds")
    for family, rs in results.items():
        bad = [r for r in rs if r["bad"]]
        modes = collections.Counter(r["child"].mode for r in rs)
        bad_modes = collections.Counter(r["child"].mode for r in bad)
        kinds = collections.Counter(r["bad"] for r in bad)
        lines.append(f"{family:<10} {len(rs):>8} {len(bad):>5}  "
                     + ", ".join(f"{m} {bad_modes[m]}/{n}" for m, n in modes.items())
                     + ("  " + ", ".join(f"{k} x{n}" for k, n in kinds.items()) if kinds else ""))
    for family, rs in results.items():
        for r in [r for r in rs if r["bad"]][:show]:
            c = r["child"]
            lines.append(f"\n--- {family}/{c.mode} child {c.cid}: {r['bad']} "
                         f"(delay {c.delay}, {c.ending!r}, stop {c.stop!r})")
            lines.append(excerpt(r["stderr"]) or "(no stderr)")
            if r["backtrace"]:
                lines.append("--- backtrace\n" + r["backtrace"][:6000])
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-family", type=int, default=100)
    ap.add_argument("--family", action="append", choices=sorted(FAMILIES),
                    help="a family to run (again for more); default all")
    ap.add_argument("--mode", action="append",
                    help="only the modes of this name (again for more), in the families that have it")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a child may take")
    ap.add_argument("--cores", action="store_true", help="core dumps and gdb backtraces")
    ap.add_argument("--out", help="directory for the code and stderr of bad children")
    ap.add_argument("--show", type=int, default=2, help="bad children shown per family")
    args = ap.parse_args(argv)
    families = args.family or list(FAMILIES)
    if args.mode:
        families = [f for f in families if any(m.name in args.mode for m in FAMILIES[f])]
    total = args.per_family * len(families)
    done = [0]

    def progress(r):
        done[0] += 1
        if r["bad"]:
            print(f"  bad: {r['child'].family}/{r['child'].mode} #{r['child'].cid} {r['bad']}",
                  flush=True)
        if done[0] % 50 == 0:
            print(f"  {done[0]}/{total}", flush=True)

    seed, results = run(families, args.per_family, args.jobs, args.seed, args.timeout,
                        args.cores, args.out, progress=progress, modes=args.mode)
    print(report(seed, results, args.show))
    return 1 if any(r["bad"] for rs in results.values() for r in rs) else 0


if __name__ == "__main__":
    sys.exit(main())
