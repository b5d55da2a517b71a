"""Reference host: plays one program document through the runtime.

Creates the main queue, a system function manager (the built one when it
exists, else the recording stand-in), the FlowConductor; plays the program
file; prints the status record while the program runs and every main-queue
message; ends when the program has ended.  The client link server listens on
127.0.0.1 (--panel-port, default a free port; printed) and a connected client
gets the status records (host/reference/panel_client.py shows them).

A TCP/IP variable whose port is the text "ECHO_PORT" is pointed at a small
echo device that the host starts on 127.0.0.1.

    /usr/bin/python3 host/reference/run_host.py [program.json] [options]
"""

import argparse
import json
import os
import pathlib
import queue
import socket
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
EXAMPLES = HERE / "examples"
DEFAULT_PROGRAM = EXAMPLES / "01_counter.json"
ECHO_PORT = "ECHO_PORT"


def setup_path(install):
    for p in (str(HERE), str(ROOT / "host"), str(install)):
        if p not in sys.path:
            sys.path.insert(0, p)


def make_device_caller():
    try:
        from Qor.manager.deviceCaller import DeviceCaller
    except ImportError:
        from standin_device_caller import StandInDeviceCaller
        return StandInDeviceCaller()
    return DeviceCaller()


def point_at_echo_peer(doc):
    """Starts the echo device when a TCP/IP variable asks for it."""
    from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
    wanted = [v for v in doc.get(Z.TREE_VARIABLE, []) if v.get(Z.VAR_IP_PORT) == ECHO_PORT]
    if not wanted:
        return None
    from echo_peer import EchoPeer
    peer = EchoPeer()
    for var in wanted:
        var[Z.VAR_IP_ADDR] = "127.0.0.1"
        var[Z.VAR_IP_PORT] = peer.port
    print(f"echo device on 127.0.0.1:{peer.port}", flush=True)
    return peer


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


def run(program_file, period, timeout, panel_port=0):
    from Qor.data.mainData import MainData
    from Qor.manager.flowConductor import FlowConductor

    doc = json.loads(pathlib.Path(program_file).read_text(encoding="utf-8"))
    peer = point_at_echo_peer(doc)
    main_queue = queue.Queue()
    conductor = FlowConductor(main_queue, make_device_caller())
    panel = open_panel(main_queue, panel_port)

    before = set(threading.enumerate())

    def program_running():
        # the program thread and the event threads are not daemon threads
        return any(not t.daemon for t in set(threading.enumerate()) - before)

    conductor.playProgram(doc)
    started = time.monotonic()
    try:
        while program_running():
            record = conductor.makeRealtimeProgramInfoData()
            if record:
                print(f"status: {json.dumps(record, ensure_ascii=False)}", flush=True)
                panel.writeCommData(record)
            print_messages(main_queue)
            if timeout and time.monotonic() - started > timeout and MainData.isRunningZANProgram:
                print(f"stopping after {timeout} s", flush=True)
                MainData.isRunningZANProgram = False
            time.sleep(period)
    except KeyboardInterrupt:
        MainData.isRunningZANProgram = False
        raise
    finally:
        panel.closeServer()
        print_messages(main_queue)
        if peer:
            peer.stop()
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
