"""Child interpreters that exit while host threads block in link calls and a
program with an event runs: nothing may crash at interpreter exit."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALL = ROOT / os.environ.get("QOR_INSTALL", "install")

CHILD = r"""
import socket, sys, threading, time, queue
sys.path[:0] = [{host!r}, {install!r}, {kit!r}]
from Qor.hulutils.log import HulLog
HulLog.echo = False
from Qor.data.mainData import MainData
from Qor.variable.socketLink import SocketLink
from Qor.manager.flowConductor import FlowConductor
import conductor_kit as kit
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
from Qor.const.commandId import CommandId as C
from Qor.const.loopType import LoopType
from Qor.const.valueAssignType import ValueAssignType as VA

srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen()
def serve():
    while True:
        c, _ = srv.accept()
        def feed(c=c):
            try:
                while True:
                    c.sendall(b"x"); time.sleep(0.0005)
            except OSError:
                pass
        threading.Thread(target=feed, daemon=True).start()
threading.Thread(target=serve, daemon=True).start()

links = []
for _ in range(3):
    link = SocketLink(None, "r")
    link.connect("127.0.0.1", srv.getsockname()[1])
    links.append(link)
    def reader(link=link):
        while True:
            link.read(16)
    threading.Thread(target=reader, daemon=True).start()

assign = kit.node(1, C.ASSIGNMENT, **{{Z.ASSIGN_VAR_NAME: "x", Z.ASSIGN_TYPE: VA.INPUT,
    Z.ASSIGN_VAR_MATH_OPERATOR: "+", Z.ASSIGN_VAR_VALUE: 1, Z.ASSIGN_VAR_TYPE: "Int"}})
prog = [kit.node(0, C.LOOP, [assign], **{{Z.LOOP_TYPE: LoopType.ALWAYS}})]
doc = kit.program(prog=prog, events=[kit.event(0, cycle=0.001, when=("x", ">", 0),
                  children=[kit.node(1, "Empty")])],
                  variables=[kit.value_var("x", 0), kit.value_var("go", 1)])
FlowConductor(queue.Queue(), None).playProgram(doc)
time.sleep({delay})
MainData.isRunningZANProgram = False
{ending}
"""


@pytest.mark.parametrize("ending", ["pass", "sys.exit(0)"])
def test_exit_while_links_block_and_program_runs(ending):
    for i in range(6):
        code = CHILD.format(host=str(ROOT / "host"), install=str(INSTALL),
                            kit=str(ROOT / "tests" / "manager"), delay=0.01 * (i % 3 + 1),
                            ending=ending)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stderr[-3000:]
        assert "Fatal" not in r.stderr and "terminate" not in r.stderr, r.stderr[-3000:]
