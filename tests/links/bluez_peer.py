"""A simulated BlueZ on a private D-Bus bus, for the BLE link's tests.

The file has two halves:

* a python3-dbusmock template (loaded into the mock process): the stock
  `bluez5` template with one adapter, completed with BLE devices that carry
  one GATT service and one characteristic, Connect/Disconnect that update
  `Connected` and `ServicesResolved`, GATT objects exported while connected,
  notifications as PropertiesChanged on `Value`, and fault injection;
* the test side: `BluezPeer` starts a private bus (used as the system bus
  through DBUS_SYSTEM_BUS_ADDRESS) and the mock on it; `SimDevice` drives
  one simulated device.

    peer = BluezPeer()                    # bus + mock, env var set
    dev = peer.device("C0:FF:EE:00:00:01")
    dev.fail("Connect", count=2)          # the next two connects fail
    dev.delay("WriteValue", 0.5)          # slow writes
    dev.reply(b"\\x01", b"\\xaa\\xbb")      # answer a write by notification
    dev.reply(b"\\x01", b"\\xaa", skip=1)   # the same, from the second write on
    dev.notify(b"\\x10\\x20")               # push a notification (if notifying)
    dev.writes                            # every value written, in order
    dev.drop()                            # the device drops the connection
    dev.remove()                          # the device disappears
    peer.stop()
"""

import os
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.service

# ================================================================ mock side

BUS_NAME = "org.bluez"
MAIN_OBJ = "/"
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

SIM_IFACE = "org.bluez.Mock"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
ADAPTER = "hci0"

DEFAULT_SERVICE = "0000fff0-0000-1000-8000-00805f9b34fb"
DEFAULT_CHAR = "0000fff1-0000-1000-8000-00805f9b34fb"


def _objects():
    from dbusmock import mockobject
    return mockobject.objects


def _device_path(address):
    return f"/org/bluez/{ADAPTER}/dev_" + address.replace(":", "_").upper()


def _raise(name, text):
    raise dbus.exceptions.DBusException(text, name=name)


def _bytes(value):
    return dbus.Array([dbus.Byte(b) for b in value], signature="y")


def _device(address):
    dev = _objects().get(_device_path(address))
    if dev is None or not hasattr(dev, "sim"):
        _raise("org.bluez.Mock.NoSuchDevice", f"no simulated device {address}")
    return dev


def _call(dev, method):
    """Records the call, then applies the delay and the fault set for it."""
    sim = dev.sim
    sim["calls"].append(method)
    delay = sim["delays"].get(method, 0.0)
    if delay:
        time.sleep(delay)
    fault = sim["faults"].get(method)
    if fault and fault[0] != 0:
        if fault[0] > 0:
            fault[0] -= 1
        _raise(fault[1], f"{method} failed (simulated)")


def _set_device(dev, **props):
    dev.UpdateProperties(DEVICE_IFACE, {k: dbus.Boolean(v) for k, v in props.items()})


def _export_gatt(dev):
    sim, manager = dev.sim, _objects()["/"]
    spath, cpath = dev.path + "/service0010", dev.path + "/service0010/char0011"
    sprops = {"UUID": dbus.String(sim["service"]), "Device": dbus.ObjectPath(dev.path),
              "Primary": dbus.Boolean(True)}
    cprops = {"UUID": dbus.String(sim["char"]), "Service": dbus.ObjectPath(spath),
              "Value": _bytes(b""), "Notifying": dbus.Boolean(False),
              "Flags": dbus.Array(["read", "write", "notify"], signature="s")}
    manager.AddObject(spath, SERVICE_IFACE, sprops, [])
    manager.AddObject(cpath, CHAR_IFACE, cprops, [
        ("ReadValue", "a{sv}", "ay", lambda obj, options: _bytes(obj.props[CHAR_IFACE]["Value"])),
        ("WriteValue", "aya{sv}", "", lambda obj, value, options: _write(dev, value, options)),
        ("StartNotify", "", "", lambda obj: _notifying(dev, obj, True)),
        ("StopNotify", "", "", lambda obj: _notifying(dev, obj, False)),
    ])
    for path, iface, props in ((spath, SERVICE_IFACE, sprops), (cpath, CHAR_IFACE, cprops)):
        manager.EmitSignal(OM_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                           [dbus.ObjectPath(path), {iface: props}])
    sim["gatt"] = [cpath, spath]


def _unexport_gatt(dev):
    manager = _objects()["/"]
    for path in dev.sim["gatt"]:
        iface = CHAR_IFACE if path.endswith("char0011") else SERVICE_IFACE
        manager.RemoveObject(path)
        manager.EmitSignal(OM_IFACE, "InterfacesRemoved", "oas",
                           [dbus.ObjectPath(path), dbus.Array([iface], signature="s")])
    dev.sim["gatt"] = []


def _char(dev):
    if not dev.sim["gatt"]:
        _raise("org.freedesktop.DBus.Error.UnknownObject", "characteristic not exported")
    return _objects()[dev.sim["gatt"][0]]


def _connect(dev):
    _call(dev, "Connect")
    if dev.sim["connected"]:
        _raise("org.bluez.Error.AlreadyConnected", "Already Connected")
    dev.sim["connected"] = True
    _set_device(dev, Connected=True)
    _export_gatt(dev)
    _set_device(dev, ServicesResolved=True)


def _lose(dev):
    if not dev.sim["connected"]:
        return
    dev.sim["connected"] = False
    dev.sim["notifying"] = False
    _set_device(dev, ServicesResolved=False)
    _unexport_gatt(dev)
    _set_device(dev, Connected=False)


def _disconnect(dev):
    _call(dev, "Disconnect")
    if not dev.sim["connected"]:
        _raise("org.bluez.Error.NotConnected", "Not Connected")
    _lose(dev)


def _write(dev, value, options):
    _call(dev, "WriteValue")
    data = bytes(value)
    dev.sim["writes"].append((data, str(options.get("type", ""))))
    reply = dev.sim["replies"].get(data)
    if reply is None:
        return
    if reply[1] > 0:
        reply[1] -= 1
    else:
        _push(dev, reply[0])


def _notifying(dev, char, on):
    _call(dev, "StartNotify" if on else "StopNotify")
    dev.sim["notifying"] = on
    char.UpdateProperties(CHAR_IFACE, {"Notifying": dbus.Boolean(on)})


def _push(dev, data):
    if not dev.sim["notifying"]:
        return False
    char = _char(dev)
    char.props[CHAR_IFACE]["Value"] = _bytes(data)
    char.EmitSignal(dbus.PROPERTIES_IFACE, "PropertiesChanged", "sa{sv}as",
                    [CHAR_IFACE, dbus.Dictionary({"Value": _bytes(data)}, signature="sv"),
                     dbus.Array([], signature="s")])
    return True


def load(mock, parameters):
    from dbusmock.templates import bluez5
    from dbusmock import mockobject
    bluez5.load(mock, parameters)
    mockobject.objects.setdefault("/", mock)  # the adapter announces itself through it
    path = bluez5.AddAdapter(mock, ADAPTER, "qor-test")
    adapter = mockobject.objects[path]

    def discovering(on):
        def method(obj):
            obj.UpdateProperties(ADAPTER_IFACE, {"Discovering": dbus.Boolean(on)})
        return method

    adapter.AddMethods(ADAPTER_IFACE, [("StartDiscovery", "", "", discovering(True)),
                                       ("StopDiscovery", "", "", discovering(False))])


@dbus.service.method(SIM_IFACE, in_signature="sss", out_signature="s")
def SimAddDevice(self, address, service_uuid, char_uuid):
    from dbusmock.templates import bluez5
    path = bluez5.AddDevice(self, ADAPTER, address, "sim-" + address)
    dev = _objects()[path]
    dev.sim = {"service": service_uuid, "char": char_uuid, "connected": False,
               "notifying": False, "gatt": [], "calls": [], "writes": [], "faults": {},
               "delays": {}, "replies": {}}
    dev.AddMethods(DEVICE_IFACE, [("Connect", "", "", _connect),
                                  ("Disconnect", "", "", _disconnect)])
    return path


@dbus.service.method(SIM_IFACE, in_signature="ssis", out_signature="")
def SimFault(self, address, method, count, error):
    _device(address).sim["faults"][method] = [count, error]


@dbus.service.method(SIM_IFACE, in_signature="ssd", out_signature="")
def SimDelay(self, address, method, seconds):
    _device(address).sim["delays"][method] = seconds


@dbus.service.method(SIM_IFACE, in_signature="sayayi", out_signature="")
def SimReply(self, address, request, answer, skip):
    _device(address).sim["replies"][bytes(request)] = [bytes(answer), int(skip)]


@dbus.service.method(SIM_IFACE, in_signature="say", out_signature="b")
def SimNotify(self, address, data):
    return _push(_device(address), bytes(data))


@dbus.service.method(SIM_IFACE, in_signature="s", out_signature="")
def SimDrop(self, address):
    _lose(_device(address))


@dbus.service.method(SIM_IFACE, in_signature="s", out_signature="")
def SimRemove(self, address):
    from dbusmock.templates import bluez5
    dev = _device(address)
    _lose(dev)
    bluez5.RemoveDevice(_objects()[f"/org/bluez/{ADAPTER}"], dev.path)


@dbus.service.method(SIM_IFACE, in_signature="s", out_signature="a(ays)")
def SimWrites(self, address):
    return [(_bytes(data), kind) for data, kind in _device(address).sim["writes"]]


@dbus.service.method(SIM_IFACE, in_signature="s", out_signature="asbb")
def SimState(self, address):
    sim = _device(address).sim
    return sim["calls"], sim["connected"], sim["notifying"]


# ================================================================ test side

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _wait(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError(what)


class BluezPeer:
    """A private bus (set as DBUS_SYSTEM_BUS_ADDRESS for this process and its
    children) with the simulated BlueZ on it."""

    def __init__(self, timeout=10.0):
        self._dir = tempfile.TemporaryDirectory(prefix="bluez-peer-")
        conf = os.path.join(self._dir.name, "bus.conf")
        with open(conf, "w") as f:
            f.write(_BUS_CONFIG.format(dir=self._dir.name))
        self._bus_proc = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={conf}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self._bus_proc.stdout.readline().strip()
        if not self.address:
            self._bus_proc.kill()
            raise RuntimeError("dbus-daemon gave no address")
        self._saved_env = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env = dict(os.environ)
        self._mock_proc = subprocess.Popen(
            [sys.executable, "-m", "dbusmock", "--template", os.path.abspath(__file__)],
            env=env, stdout=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(self.address)
        _wait(lambda: self.bus.name_has_owner(BUS_NAME), timeout, "simulated BlueZ did not start")
        self._sim = dbus.Interface(self.bus.get_object(BUS_NAME, "/"), SIM_IFACE)
        _wait(self._ready, timeout, "simulated BlueZ has no adapter")

    def _ready(self):
        try:
            om = dbus.Interface(self.bus.get_object(BUS_NAME, "/"), OM_IFACE)
            return any(p.endswith(ADAPTER) for p in om.GetManagedObjects())
        except dbus.exceptions.DBusException:
            return False

    def device(self, address, service=DEFAULT_SERVICE, characteristic=DEFAULT_CHAR):
        """Adds a BLE device (not connected) that BlueZ knows, with one
        service and one characteristic."""
        self._sim.SimAddDevice(address, service, characteristic)
        return SimDevice(self, address, service, characteristic)

    def stop(self):
        for proc in (self._mock_proc, self._bus_proc):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        self._bus_proc.stdout.close()
        self.bus.close()
        if self._saved_env is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self._saved_env
        self._dir.cleanup()


class SimDevice:
    """One simulated device of a BluezPeer."""

    def __init__(self, peer, address, service, characteristic):
        self.peer, self.address = peer, address
        self.service, self.characteristic = service, characteristic

    def fail(self, method, count=-1, error="org.bluez.Error.Failed"):
        """The next `count` calls of `method` (Connect, Disconnect, WriteValue,
        StartNotify, StopNotify) fail with `error`; -1: every call, 0: none."""
        self.peer._sim.SimFault(self.address, method, count, error)

    def delay(self, method, seconds):
        """Each call of `method` takes `seconds` before it is answered."""
        self.peer._sim.SimDelay(self.address, method, float(seconds))

    def reply(self, request, answer, skip=0):
        """A write of exactly `request` is answered by a notification `answer`;
        the first `skip` such writes go unanswered."""
        self.peer._sim.SimReply(self.address, _bytes(request), _bytes(answer), skip)

    def notify(self, data):
        """Pushes a notification; False when notifications are not started."""
        return bool(self.peer._sim.SimNotify(self.address, _bytes(data)))

    def drop(self):
        """The device drops the connection by itself."""
        self.peer._sim.SimDrop(self.address)

    def remove(self):
        """The device is lost: disconnected and removed from BlueZ."""
        self.peer._sim.SimRemove(self.address)

    @property
    def writes(self):
        """Every value written to the characteristic: [(bytes, write type)]."""
        return [(bytes(v), str(t)) for v, t in self.peer._sim.SimWrites(self.address)]

    @property
    def calls(self):
        """Method calls made on the device and characteristic, in order."""
        return [str(c) for c in self.peer._sim.SimState(self.address)[0]]

    @property
    def connected(self):
        return bool(self.peer._sim.SimState(self.address)[1])

    @property
    def notifying(self):
        return bool(self.peer._sim.SimState(self.address)[2])

    def busy(self, within=0.5):
        """True while the simulated BlueZ is inside a delayed call (see
        delay()): it answers nothing else until that call is answered."""
        try:
            self.peer._sim.SimState(self.address, timeout=within)
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply":
                return True
            raise
        return False

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate(self) is true; False on time-out."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate(self):
                return True
            time.sleep(0.02)
        return False
