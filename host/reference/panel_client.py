"""A small programming client: connects to the client link server, sends one
JSON object and prints the frames it receives.

    /usr/bin/python3 host/reference/panel_client.py PORT ['{"cmd": "hello"}'] [--seconds 5]
        [--frames N]
"""

import argparse
import json
import pathlib
import socket
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the host's constants

from Qor.const.zanCommKeyword import ZANCommKeyword  # noqa: E402


def frames(sock, seconds):
    """Yields the JSON text of every frame received within `seconds`."""
    start, end = ZANCommKeyword.HUL_STR.encode(), ZANCommKeyword.HUL_END.encode()
    buffer = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        if not data:
            print("server closed the connection", flush=True)
            break
        buffer += data
        while True:
            head, sep, rest = buffer.partition(end)
            if not sep:
                break
            buffer = rest
            yield head.removeprefix(start).decode("utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", type=int)
    parser.add_argument("message", nargs="?", default='{"cmd": "hello"}',
                        help="JSON object to send (default: %(default)s)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="how long to print received frames")
    parser.add_argument("--frames", type=int, default=0,
                        help="end after this many frames (0: no limit)")
    args = parser.parse_args(argv)
    message = json.loads(args.message)
    if not isinstance(message, dict):
        parser.error("the message must be a JSON object")
    with socket.create_connection((args.host, args.port), timeout=5) as sock:
        sock.sendall(json.dumps(message).encode("utf-8"))
        print(f"sent: {json.dumps(message, ensure_ascii=False)}", flush=True)
        for count, text in enumerate(frames(sock, args.seconds), 1):
            print(f"frame: {text}", flush=True)
            if count == args.frames:
                break


if __name__ == "__main__":
    main()
