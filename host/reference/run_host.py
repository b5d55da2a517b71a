"""Reference host: plays one program document through the runtime.

Creates the main queue, the system function manager, the FlowConductor; plays the program
file; prints the status record while the program runs and every main-queue
message; ends when the program has ended.  The client link server listens on
127.0.0.1 (--panel-port, default a free port; printed) and a connected client
gets the status records (host/reference/panel_client.py shows them).

A TCP/IP or Modbus TCP variable whose port is one of the texts below is
pointed at a simulated device that the host starts on 127.0.0.1:
"ECHO_PORT" an echo device, "GRIPPER_PORT" a gripper bus, "DISPLAY_PORT" an
order display, "ROBOT_PORT" a Modbus robot controller.  A BLE variable whose
device address is "COFFEE_MACHINE" is pointed at a coffee machine on a
simulated BlueZ.  What the devices received is printed when the program has
ended.

SIGTERM or a first Ctrl-C stops the program as the time-out does (the host
then ends as usual); a second Ctrl-C interrupts the host.

    /usr/bin/python3 host/reference/run_host.py [program.json] [options]
"""

import argparse
import json
import os
import pathlib
import queue
import signal
import socket
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
EXAMPLES = HERE / "examples"
DEFAULT_PROGRAM = EXAMPLES / "01_counter.json"
ECHO_PORT = "ECHO_PORT"


def _gripper():
    from device_peers import FramePeer, rtu_answer
    return FramePeer("gripper bus", rtu_answer, binary=True)


def _display():
    from device_peers import FramePeer
    return FramePeer("order display")


def _robot():
    from device_peers import RobotController
    return RobotController()


def _echo():
    from echo_peer import EchoPeer
    return EchoPeer()


COFFEE_MACHINE = "COFFEE_MACHINE"
DEVICES = {ECHO_PORT: ("echo device", _echo), "GRIPPER_PORT": ("gripper bus", _gripper),
           "DISPLAY_PORT": ("order display", _display), "ROBOT_PORT": ("robot controller", _robot)}


def setup_path(install):
    for p in (str(HERE), str(ROOT / "host"), str(install)):
        if p not in sys.path:
            sys.path.insert(0, p)


def make_device_caller():
    from Qor.manager.deviceCaller import DeviceCaller
    return DeviceCaller()


def start_devices(doc):
    """Starts the simulated devices that variables ask for; returns them."""
    from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
    started = {}
    for var in doc.get(Z.TREE_VARIABLE, []):
        if var.get(Z.VAR_BLE_MAC_ADDR) == COFFEE_MACHINE:
            if COFFEE_MACHINE not in started:
                from device_peers import CoffeeMachine
                started[COFFEE_MACHINE] = CoffeeMachine(ROOT / "tests" / "links")
                print("coffee machine on a simulated BlueZ", flush=True)
            var[Z.VAR_BLE_MAC_ADDR] = started[COFFEE_MACHINE].ADDRESS
            continue
        wanted = var.get(Z.VAR_IP_PORT)
        if not isinstance(wanted, str) or wanted not in DEVICES:
            continue
        if wanted not in started:
            label, make = DEVICES[wanted]
            started[wanted] = make()
            print(f"{label} on 127.0.0.1:{started[wanted].port}", flush=True)
        var[Z.VAR_IP_ADDR] = "127.0.0.1"
        var[Z.VAR_IP_PORT] = started[wanted].port
    return list(started.values())


def print_messages(main_queue):
    while True:
        try:
            msg = main_queue.get_nowait()
        except queue.Empty:
            return
        print(f"main queue: {msg.getId()} {json.dumps(msg.getData(), ensure_ascii=False)}",
              flush=True)


def open_panel(main_queue, port):
    """The client link server on loopback; port 0 picks a free one."""
    from Qor.manager.panelServer import PanelServer
    if not port:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
    panel = PanelServer(main_queue)
    panel.openServer("127.0.0.1", port)
    print(f"panel server on 127.0.0.1:{port}", flush=True)
    return panel


def stop_on_request():
    """An event set by SIGTERM or the first Ctrl-C (main thread only)."""
    requested = threading.Event()

    def request(signum, frame):
        requested.set()
        signal.signal(signal.SIGINT, signal.default_int_handler)

    signal.signal(signal.SIGTERM, request)
    signal.signal(signal.SIGINT, request)
    return requested


def run(program_file, period, timeout, panel_port=0):
    from Qor.data.mainData import MainData
    from Qor.manager.flowConductor import FlowConductor

    doc = json.loads(pathlib.Path(program_file).read_text(encoding="utf-8"))
    devices = start_devices(doc)
    main_queue = queue.Queue()
    conductor = FlowConductor(main_queue, make_device_caller())
    panel = open_panel(main_queue, panel_port)

    before = set(threading.enumerate())

    def program_running():
        # the program thread and the event threads are not daemon threads
        return any(not t.daemon for t in set(threading.enumerate()) - before)

    stop = stop_on_request()
    conductor.playProgram(doc)
    started = time.monotonic()
    try:
        while program_running():
            record = conductor.makeRealtimeProgramInfoData()
            if record:
                print(f"status: {json.dumps(record, ensure_ascii=False)}", flush=True)
                panel.writeCommData(record)
            print_messages(main_queue)
            if MainData.isRunningZANProgram:
                if stop.is_set():
                    print("stopping on request", flush=True)
                    MainData.isRunningZANProgram = False
                elif timeout and time.monotonic() - started > timeout:
                    print(f"stopping after {timeout} s", flush=True)
                    MainData.isRunningZANProgram = False
            time.sleep(period)
    except KeyboardInterrupt:
        MainData.isRunningZANProgram = False
        raise
    finally:
        panel.closeServer()
        print_messages(main_queue)
        for device in devices:
            if hasattr(device, "summary"):
                print(device.summary(), flush=True)
            device.stop()
    print("program ended", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", nargs="?", default=str(DEFAULT_PROGRAM),
                        help="program document (JSON); default: the first example")
    parser.add_argument("--install", default=str(ROOT / os.environ.get("QOR_INSTALL", "install")),
                        help="folder the modules were installed to")
    parser.add_argument("--period", type=float, default=0.25,
                        help="seconds between two status records")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="clear the running flag after this many seconds (0: never)")
    parser.add_argument("--panel-port", type=int, default=0,
                        help="client link server port on 127.0.0.1 (0: a free one)")
    args = parser.parse_args(argv)
    setup_path(args.install)
    run(args.program, args.period, args.timeout, args.panel_port)


if __name__ == "__main__":
    main()
