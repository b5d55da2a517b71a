"""Node interpreter benchmark.

    QOR_INSTALL=install /usr/bin/python3 bench/bench_engine.py [--quick]

Reports, in one run:
  * simple nodes per second for a LOOP of assignments, IF/ELSE on a
    comparison and CALLFUNC of an empty user function, for the FlowConductor
    and for a plain Python interpreter of the same node trees (below), and
    their ratio;
  * the status record's latency with 10, 100 and 1000 variables while the
    engine spins in a LOOP;
  * stop latency (clearing the running flag -> the program thread's end line)
    during a busy LOOP and at the pause gate;
  * lateness of a host Python thread sleeping 1 ms while the engine spins.
"""

import argparse
import os
import pathlib
import queue
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for p in (ROOT / "tests" / "engine", ROOT / "tests" / "manager", ROOT / "host" / "reference",
          ROOT / "host", ROOT / os.environ.get("QOR_INSTALL", "install")):
    sys.path.insert(0, str(p))

import conductor_kit as kit  # noqa: E402
from engine_kit import assign, callfunc, cond, else_, function, if_, loop, numbered  # noqa: E402
from recording_caller import RecordingDeviceCaller  # noqa: E402
from Qor.const.commandId import CommandId as C  # noqa: E402
from Qor.const.loopType import LoopType  # noqa: E402
from Qor.const.valueAssignType import ValueAssignType as VA  # noqa: E402
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z  # noqa: E402
from Qor.data.mainData import MainData  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.manager.flowConductor import FlowConductor  # noqa: E402
from Qor.variable.valueCell import ValueCell  # noqa: E402

HulLog.echo = False
STAMPS = []  # (perf_counter, line) of every HulLog.print
_print = HulLog.print.__func__


def _stamped_print(cls, value):
    STAMPS.append((time.perf_counter(), value))
    _print(cls, value)


HulLog.print = classmethod(_stamped_print)


class _Quiet:
    """Standard output without the value cells' end lines."""

    def __init__(self, out):
        self._out = out

    def write(self, text):
        if text.strip() != "ValueCell instance is deleted.":
            self._out.write(text)

    def flush(self):
        self._out.flush()


sys.stdout = _Quiet(sys.stdout)
RUN_LINE = "[100%] Program Node Run"


def stamp_of(line, after=0.0):
    for t, text in STAMPS:
        if text == line and t >= after:
            return t
    return None


def wait_end(since, timeout=120.0):
    kit.wait_until(lambda: stamp_of(kit.END_LINE, since) is not None, timeout)
    return stamp_of(kit.END_LINE, since)


def play(prog, variables, funcs=None, paused=False):
    """Plays a program; returns (manager, time the program thread began)."""
    STAMPS.clear()
    MainData.isRunningZANProgram = False
    MainData.isPausedZANProgram = paused
    fc = FlowConductor(queue.Queue(), RecordingDeviceCaller())
    doc = kit.program(prog=numbered(prog), funcs=numbered(funcs) if funcs else None,
                      variables=[kit.value_var(n, v) for n, v in variables.items()])
    t0 = time.perf_counter()
    fc.playProgram(doc)
    return fc, t0


# ---------------------------------------------------------------- workloads

def workloads(passes):
    """name -> (program, functions, variables, nodes entered per pass)."""
    return {
        "LOOP of assignments": ([loop([assign("x", i) for i in range(5)], count=passes)], None,
                                {"x": 0}, 5),
        "IF/ELSE on a comparison": ([loop([if_([assign("x", 1)], **cond("x", "==", 1)),
                                           else_([assign("x", 2)])], count=passes)], None,
                                    {"x": 1}, 3),
        "CALLFUNC of an empty function": ([loop([callfunc("f")], count=passes)],
                                          [function("f", [])], {"x": 0}, 1),
    }


def engine_rate(prog, funcs, variables, nodes):
    before = set(threading.enumerate())
    play(prog, variables, funcs)
    # join the program thread: this thread then waits without the GIL
    for t in set(threading.enumerate()) - before:
        if not t.daemon:
            t.join()
    end = wait_end(0.0)
    start = stamp_of(RUN_LINE)
    return nodes / (end - start)


class PlainInterpreter:
    """A plain Python interpreter of the same node trees (entry tests, pause
    gate, dispatch, assignments, IF/ELIF/ELSE, LOOP/BREAK, CALLFUNC)."""

    def __init__(self, variables, funcs, device_caller, depths, if_depth):
        self.vars = variables
        self.funcs = funcs
        self.dc = device_caller
        self.depths = depths
        self.if_list = [False] * if_depth
        self.cur = -1
        self.loop_break = False

    def enter(self, node):
        if MainData.isRunningZANProgram == False:  # noqa: E712  (equality, as the engine)
            return
        if node[Z.DEFAULT_ENABLE] == False:  # noqa: E712
            return
        node_id = node[Z.DEFAULT_NODE_ID]
        self.cur = node_id
        self.execute(node, self.depths[node_id])

    def execute(self, node, depth):
        last = time.time()
        while MainData.isRunningZANProgram == True and MainData.isPausedZANProgram == True:  # noqa
            if time.time() - last > 1:
                HulLog.print(f"Paused in No.{self.cur + 1} Node")
                last = time.time()
        cmd = node[Z.DEFAULT_CMD_ID]
        if cmd == C.ASSIGNMENT:
            target = self.vars[node[Z.ASSIGN_VAR_NAME]]
            op = node[Z.ASSIGN_VAR_MATH_OPERATOR]
            kind = node[Z.ASSIGN_TYPE]
            if op != "":
                if kind == VA.INPUT:
                    target.mathOperate(op, node[Z.ASSIGN_VAR_VALUE])
            elif kind == VA.INPUT:
                if "Array" in node[Z.ASSIGN_VAR_TYPE]:
                    raise NotImplementedError
                target.setValue(node[Z.ASSIGN_VAR_VALUE])
            elif kind == VA.VAR:
                target.setValue(self.vars[node[Z.ASSIGN_READ_VAR_NAME]].getValue())
        elif cmd == C.IF:
            result = self.condition(node)
            self.if_list[depth] = result
            if result:
                self.branch(node)
        elif cmd == C.ELIF:
            if self.if_list[depth] == False:  # noqa: E712
                result = self.condition(node)
                self.if_list[depth] = result
                if result:
                    self.branch(node)
        elif cmd == C.ELSE:
            if self.if_list[depth] == False:  # noqa: E712
                self.branch(node)
        elif cmd == C.LOOP:
            kind = node[Z.LOOP_TYPE]
            if kind == LoopType.COUNT:
                count = node[Z.LOOP_COUNT]
            elif kind == LoopType.ALWAYS:
                count = None
            else:
                return
            done = 0
            while count is None or done < count:
                if MainData.isRunningZANProgram == False:  # noqa: E712
                    return
                if self.loop_break:
                    self.loop_break = False
                    return
                for child in node[Z.DEFAULT_CHILD_NODE_LIST]:
                    if MainData.isRunningZANProgram == False or self.loop_break:  # noqa: E712
                        break
                    self.enter(child)
                done += 1
            if done and self.loop_break:
                self.loop_break = False
        elif cmd == C.BREAK:
            self.loop_break = True
        elif cmd == C.CALLFUNC:
            name = node[Z.FUNC_NAME]
            for entry in self.dc.getSysFuncList():
                if entry.getFuncName() == name:
                    return
            if name in self.funcs:
                for child in self.funcs[name][Z.DEFAULT_CHILD_NODE_LIST]:
                    self.enter(child)

    def branch(self, node):
        for child in node[Z.DEFAULT_CHILD_NODE_LIST]:
            if MainData.isRunningZANProgram == False:  # noqa: E712
                return
            self.enter(child)

    def condition(self, node):
        left = self.vars[node[Z.IF_LEFT_VAR_NAME]].getValue()
        kind = node[Z.IF_RIGHT_VAR_TYPE]
        op = node[Z.IF_OPERATOR].strip()
        if kind == VA.VAR:
            right = self.vars[node[Z.IF_RIGHT_VAR_VALUE]].getValue()
        elif kind == VA.INPUT:
            right = node[Z.IF_RIGHT_VAR_VALUE]
        else:
            right = None
        if op == "==":
            return left == right
        if op == "!=":
            return left != right
        if op == ">=":
            return left >= right
        if op == "<=":
            return left <= right
        if op == ">":
            return left > right
        if op == "<":
            return left < right
        return False


def plain_rate(prog, funcs, variables, nodes):
    prog = numbered(prog)
    funcs = {f[Z.DEFAULT_FUNC_NAME]: f for f in numbered(funcs or [])}
    depths = {}

    def index(items, depth):
        for n in items:
            depths.setdefault(n[Z.DEFAULT_NODE_ID], depth)
            index(n.get(Z.DEFAULT_CHILD_NODE_LIST, []), depth + 1)

    index(prog, 0)
    index(list(funcs.values()), 0)
    depth_list = [depths.get(i, -1) for i in range(max(depths) + 1)]
    interp = PlainInterpreter({n: ValueCell(v) for n, v in variables.items()}, funcs,
                              RecordingDeviceCaller(), depth_list, max(depth_list) + 1)
    MainData.isRunningZANProgram = True
    t0 = time.perf_counter()
    for n in prog:
        interp.enter(n)
    elapsed = time.perf_counter() - t0
    MainData.isRunningZANProgram = False
    return nodes / elapsed


# ---------------------------------------------------------------- latencies

BUSY = [loop([assign("x", 1, op="+")], kind=LoopType.ALWAYS)]


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def status_latency(nvars, samples):
    variables = {f"v{i}": i for i in range(nvars)}
    variables["x"] = 0
    fc, _ = play(BUSY, variables)
    kit.wait_until(lambda: fc.makeRealtimeProgramInfoData() != {})
    times = []
    for _ in range(samples):
        t0 = time.perf_counter()
        record = fc.makeRealtimeProgramInfoData()
        times.append(time.perf_counter() - t0)
        assert len(record["program"]["varInfo"]) == nvars + 1
        time.sleep(0.002)
    stop_at = time.perf_counter()
    MainData.isRunningZANProgram = False
    wait_end(stop_at)
    return times


def stop_latency(paused, rounds):
    out = []
    for _ in range(rounds):
        prog = [assign("x", 1)] if paused else BUSY
        play(prog, {"x": 0}, paused=paused)
        kit.wait_until(lambda: stamp_of(RUN_LINE) is not None)
        time.sleep(0.05)
        t0 = time.perf_counter()
        MainData.isRunningZANProgram = False
        out.append(wait_end(t0) - t0)
        MainData.isPausedZANProgram = False
    return out


def host_lateness(seconds):
    play(BUSY, {"x": 0})
    kit.wait_until(lambda: stamp_of(RUN_LINE) is not None)
    late = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        time.sleep(0.001)
        late.append(time.perf_counter() - t0 - 0.001)
    t_stop = time.perf_counter()
    MainData.isRunningZANProgram = False
    wait_end(t_stop)
    return late


def ms(v):
    return f"{v * 1000:.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller runs")
    args = parser.parse_args()
    passes = 20000 if args.quick else 200000
    samples = 20 if args.quick else 100

    print("simple nodes per second (one core)")
    print(f"  {'workload':32} {'engine':>14} {'plain Python':>14} {'ratio':>7}")
    for name in workloads(passes):
        # best of three runs of each (the machine may be busy with others)
        engine = max(engine_rate(*workloads(passes)[name][:3], passes * workloads(passes)[name][3])
                     for _ in range(3))
        plain = max(plain_rate(*workloads(passes)[name][:3], passes * workloads(passes)[name][3])
                    for _ in range(3))
        print(f"  {name:32} {engine:14,.0f} {plain:14,.0f} {engine / plain:6.1f}x")

    print("status record latency while the engine spins (p50 / p99)")
    for n in (10, 100, 1000):
        t = status_latency(n, samples)
        print(f"  {n:5} variables: {ms(pct(t, 0.5))} / {ms(pct(t, 0.99))}")

    print("stop latency: running flag cleared -> end line (median / max)")
    for label, paused in (("busy LOOP", False), ("pause gate", True)):
        t = stop_latency(paused, 5 if args.quick else 20)
        print(f"  {label:12} {ms(statistics.median(t))} / {ms(max(t))}")

    late = host_lateness(1.0 if args.quick else 3.0)
    print("host thread sleeping 1 ms while the engine spins: lateness "
          f"p50 {ms(pct(late, 0.5))}, p99 {ms(pct(late, 0.99))}, max {ms(max(late))}")


if __name__ == "__main__":
    main()
