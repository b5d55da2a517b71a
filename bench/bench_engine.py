"""Node interpreter benchmark.

    QOR_INSTALL=install /usr/bin/python3 bench/bench_engine.py [--quick] [--only TEXT ...]

Reports, in one run:
  * nodes per second of every node kind (math assignments of each operator
    and source, plain and array assignments, IF/ELIF/ELSE with scalar and
    array conditions, LOOP passes, CALLFUNC of a user function with an empty
    and a full catalogue, WAIT entry), for the FlowConductor and for a plain
    Python interpreter of the same node trees with a value cell of its own in
    plain Python (below), and their ratio;
  * the status record's latency with 10, 100 and 1000 variables while the
    engine spins in a LOOP, asked by a host thread every 2 ms (GIL wait
    included);
  * stop latency (clearing the running flag -> the program thread's end line)
    during a busy LOOP and at the pause gate;
  * lateness of a host Python thread sleeping 1 ms while the engine spins.
"""

import argparse
import ast
import operator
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
from engine_kit import (array_cond, assign, callfunc, cond, elif_, else_, function, if_,  # noqa: E402
                        loop, numbered, wait_cond, wait_time)
from recording_caller import RecordingDeviceCaller  # noqa: E402
from Qor.const.commandId import CommandId as C  # noqa: E402
from Qor.const.loopType import LoopType  # noqa: E402
from Qor.const.mathOperatorType import MathOperatorType  # noqa: E402
from Qor.const.operator import Operator  # noqa: E402
from Qor.const.sysFuncName import SysFuncName  # noqa: E402
from Qor.const.waitType import WaitType  # noqa: E402
from Qor.data.routineSpec import RoutineSpec  # noqa: E402
from Qor.const.valueAssignType import ValueAssignType as VA  # noqa: E402
from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z  # noqa: E402
from Qor.data.mainData import MainData  # noqa: E402
from Qor.hulutils.log import HulLog  # noqa: E402
from Qor.manager.flowConductor import FlowConductor  # noqa: E402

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


def play(prog, variables, funcs=None, paused=False, caller=None):
    """Plays a program; returns (manager, time the program thread began)."""
    STAMPS.clear()
    MainData.isRunningZANProgram = False
    MainData.isPausedZANProgram = paused
    fc = FlowConductor(queue.Queue(), caller or RecordingDeviceCaller())
    doc = kit.program(prog=numbered(prog), funcs=numbered(funcs) if funcs else None,
                      variables=[kit.value_var(n, v) for n, v in variables.items()])
    t0 = time.perf_counter()
    fc.playProgram(doc)
    return fc, t0


# ---------------------------------------------------------------- workloads

SYS_NAMES = [getattr(SysFuncName, n) for n in dir(SysFuncName) if not n.startswith("_")]


def math_loop(op, operand, passes, kind=VA.INPUT):
    return [loop([assign("x", operand, op=op, kind=kind,
                         ASSIGN_READ_VAR_NAME=operand if kind == VA.VAR else None)],
                 count=passes)]


def workloads(scale):
    """name -> (program, functions, variables, nodes entered per pass, passes, catalogue).
    `scale` divides the pass counts (quick runs)."""
    # the three programs keep their pass counts; the others make
    # runs long enough for a busy machine
    big, if_passes, small = 1000000 // scale, 200000 // scale, 100000 // scale
    mid = 500000 // scale
    M = MathOperatorType
    return {
        "x = x + 1 (one node a pass)": (math_loop(M.PLUS, 1, big), None, {"x": 0}, 1, big, ()),
        "IF x < 1e6 {x=x+1} ELSE {x=x-1}": (
            [loop([if_([assign("x", 1, op=M.PLUS)], **cond("x", "<", 1000000)),
                   else_([assign("x", 1, op=M.MINUS)])], count=if_passes)],
            None, {"x": 0}, 3, if_passes, ()),
        "CALLFUNC f, f = {x = x + 1}": (
            [loop([callfunc("f")], count=small)],
            [function("f", [assign("x", 1, op=M.PLUS)])], {"x": 0}, 2, small, ()),
        "x = x - 1": (math_loop(M.MINUS, 1, mid), None, {"x": 0}, 1, mid, ()),
        "x = x * 1": (math_loop(M.MULTIPLY, 1, mid), None, {"x": 3}, 1, mid, ()),
        "x = x / 1": (math_loop(M.DIVIDE, 1, mid), None, {"x": 5.0}, 1, mid, ()),
        "x = x % 1000003": (math_loop(M.REMAIN, 1000003, mid), None, {"x": 7}, 1, mid, ()),
        "x = x + y (source a variable)": (math_loop(M.PLUS, "y", mid, kind=VA.VAR), None,
                                          {"x": 0, "y": 1}, 1, mid, ()),
        "x = y (plain, from a variable)": (
            [loop([assign("x", kind=VA.VAR, ASSIGN_READ_VAR_NAME="y")], count=mid)],
            None, {"x": 0, "y": 1}, 1, mid, ()),
        "LOOP of 5 constant assignments": (
            [loop([assign("x", i) for i in range(5)], count=mid)], None, {"x": 0}, 5, mid, ()),
        "array assignment a[1:4] = [7,8,9]": (
            [loop([assign("a", [7, 8, 9], var_type="Int Array",
                          ASSIGN_VAR_ARR_START_INDEX_TYPE=VA.INPUT,
                          ASSIGN_VAR_ARR_START_INDEX_VALUE=1)], count=mid)],
            None, {"a": [0, 0, 0, 0, 0]}, 1, mid, ()),
        "IF/ELIF/ELSE, scalar": (
            [loop([if_([assign("x", 1)], **cond("x", "==", 0)),
                   elif_([assign("x", 1)], **cond("x", "==", 1)),
                   else_([assign("x", 2)])], count=mid)],
            None, {"x": 1}, 4, mid, ()),
        "IF/ELSE, array condition": (
            [loop([if_([assign("x", 1)], **array_cond("a", "==", "[2, 3]", start=1, length=2)),
                   else_([assign("x", 2)])], count=mid)],
            None, {"a": [1, 2, 3, 4], "x": 0}, 3, mid, ()),
        "CALLFUNC, catalogue of 30": (
            [loop([callfunc("f")], count=small)],
            [function("f", [assign("x", 1)])], {"x": 0}, 2, small, SYS_NAMES),
        "WAIT TIME 0 (ends at the first test)": (
            [loop([wait_time(0)], count=mid)], None, {"x": 0}, 1, mid, ()),
        "WAIT CONDITION (holds at once)": (
            [loop([wait_cond(**cond("x", "==", 0))], count=mid)], None, {"x": 0}, 1, mid, ()),
    }


def device_caller(catalogue):
    dc = RecordingDeviceCaller()
    dc.catalogue = [RoutineSpec(name, [], []) for name in catalogue]
    return dc


def engine_rate(prog, funcs, variables, nodes, catalogue):
    before = set(threading.enumerate())
    play(prog, variables, funcs, caller=device_caller(catalogue))
    # join the program thread: this thread then waits without the GIL
    for t in set(threading.enumerate()) - before:
        if not t.daemon:
            t.join()
    end = wait_end(0.0)
    start = stamp_of(RUN_LINE)
    return nodes / (end - start)


class PyValueCell:
    """The value cell in plain Python, as a host-side implementation would
    write it: arithmetic through Python's in-place operators, the operator's
    members read from MathOperatorType at each call."""

    def __init__(self, value, name=None):
        self.__value = value
        self.name = name

    def getValue(self):
        return self.__value

    def setValue(self, value):
        self.__value = value

    def setListValue(self, startIndex, endIndex, valueList):
        if type(self.__value) is not list:
            raise TypeError(f"Expected list, got {type(self.__value).__name__}")
        for bound in (startIndex, endIndex):
            if bound is not None and not isinstance(bound, int):
                raise TypeError(f"Expected int, got {type(bound).__name__}")
        self.__value[startIndex:endIndex] = valueList

    def mathOperate(self, operator, value):
        if type(operator) is not str:
            raise TypeError("Argument 'operator' has incorrect type "
                            f"(expected str, got {type(operator).__name__})")
        if operator == MathOperatorType.PLUS:
            self.plus(value)
        elif operator == MathOperatorType.MINUS:
            self.minus(value)
        elif operator == MathOperatorType.MULTIPLY:
            self.multiply(value)
        elif operator == MathOperatorType.DIVIDE:
            self.divide(value)
        elif operator == MathOperatorType.REMAIN:
            self.remain(value)

    def plus(self, value):
        v = self.__value
        v += value
        self.__value = v

    def minus(self, value):
        self.__value = self.__value - value

    def multiply(self, value):
        v = self.__value
        v *= value
        self.__value = v

    def divide(self, value):
        self.__value = self.__value / value

    def remain(self, value):
        self.__value = self.__value % value


def _expect(value, kind, name):
    if value is not None and type(value) is not kind:
        raise TypeError(f"Expected {name}, got {type(value).__name__}")


class PlainInterpreter:
    """A plain Python interpreter of the same node trees: entry tests, pause
    gate, dispatch, assignments (every operator and source, arrays),
    IF/ELIF/ELSE with scalar and array conditions, LOOP/BREAK, WAIT, CALLFUNC
    (catalogue first, then user functions), with the engine's kind tests."""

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
        if type(node_id) is not int:
            raise TypeError("Expected int")
        self.cur = node_id
        self.execute(node, self.depths[node_id])

    def execute(self, node, depth):
        last = time.time()
        while MainData.isRunningZANProgram == True and MainData.isPausedZANProgram == True:  # noqa
            if time.time() - last > 1:
                HulLog.print(f"Paused in No.{self.cur + 1} Node")
                last = time.time()
        cmd = node[Z.DEFAULT_CMD_ID]
        _expect(cmd, str, "unicode")
        if cmd == C.ASSIGNMENT:
            self.assignment(node)
        elif cmd == C.IF:
            result = self.condition(node)
            self.if_list[depth] = result
            if result == True:  # noqa: E712
                self.branch(node)
        elif cmd == C.ELIF:
            if self.if_list[depth] == False:  # noqa: E712
                result = self.condition(node)
                self.if_list[depth] = result
                if result == True:  # noqa: E712
                    self.branch(node)
        elif cmd == C.ELSE:
            if self.if_list[depth] == False:  # noqa: E712
                self.branch(node)
        elif cmd == C.LOOP:
            self.loop(node)
        elif cmd == C.BREAK:
            self.loop_break = True
        elif cmd == C.WAIT:
            self.wait(node)
        elif cmd == C.CALLFUNC:
            name = node[Z.FUNC_NAME]
            _expect(name, str, "unicode")
            for entry in self.dc.getSysFuncList():
                if entry.getFuncName() == name:
                    return  # (system functions are not part of the workloads)
            if name in self.funcs:
                for child in self.funcs[name][Z.DEFAULT_CHILD_NODE_LIST]:
                    self.enter(child)

    def assignment(self, node):
        target = self.vars[node[Z.ASSIGN_VAR_NAME]]
        op = node[Z.ASSIGN_VAR_MATH_OPERATOR]
        _expect(op, str, "unicode")
        kind = node[Z.ASSIGN_TYPE]
        _expect(kind, str, "unicode")
        if op != "":
            if kind == VA.INPUT:
                target.mathOperate(op, node[Z.ASSIGN_VAR_VALUE])
            elif kind == VA.VAR:
                target.mathOperate(op, self.vars[node[Z.ASSIGN_READ_VAR_NAME]].getValue())
        elif kind == VA.INPUT:
            if "Array" in node[Z.ASSIGN_VAR_TYPE]:
                values = node[Z.ASSIGN_VAR_VALUE]
                _expect(values, list, "list")
                start_kind = node[Z.ASSIGN_VAR_ARR_START_INDEX_TYPE]
                _expect(start_kind, str, "unicode")
                start = 0
                if start_kind == VA.INPUT:
                    start = int(node[Z.ASSIGN_VAR_ARR_START_INDEX_VALUE])
                elif start_kind == VA.VAR:
                    start = self.vars[node[Z.ASSIGN_VAR_ARR_START_INDEX_VAR_NAME]].getValue()
                    _expect(start, int, "int")
                target.setListValue(start, start + len(values), values)
            else:
                target.setValue(node[Z.ASSIGN_VAR_VALUE])
        elif kind == VA.VAR:
            target.setValue(self.vars[node[Z.ASSIGN_READ_VAR_NAME]].getValue())

    def loop(self, node):
        kind = node[Z.LOOP_TYPE]
        _expect(kind, str, "unicode")
        if kind == LoopType.COUNT:
            count = node[Z.LOOP_COUNT]
        elif kind == LoopType.VAR:
            count = self.vars[node[Z.LOOP_VAR_NAME]].getValue()
        elif kind == LoopType.ALWAYS:
            count = None
        else:
            return
        if count is not None and type(count) is not int:
            raise TypeError("Expected int")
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

    def wait(self, node):
        kind = node[Z.WAIT_OPTION]
        _expect(kind, str, "unicode")
        if kind == WaitType.TIME:
            start = time.monotonic()
            seconds = float(node[Z.WAIT_TIME_VALUE])
            while True:
                if MainData.isRunningZANProgram == False:  # noqa: E712
                    return
                if time.monotonic() - start > seconds:
                    return
                time.sleep(0.1)
        elif kind == WaitType.CONDITION:
            while True:
                if self.condition(node) != False:  # noqa: E712
                    return
                if MainData.isRunningZANProgram == False:  # noqa: E712
                    return
                time.sleep(0.1)

    def branch(self, node):
        for child in node[Z.DEFAULT_CHILD_NODE_LIST]:
            if MainData.isRunningZANProgram == False:  # noqa: E712
                return
            self.enter(child)

    def condition(self, node):
        left = self.vars[node[Z.IF_LEFT_VAR_NAME]]
        kind = node[Z.IF_RIGHT_VAR_TYPE]
        _expect(kind, str, "unicode")
        op = node[Z.IF_OPERATOR]
        _expect(op, str, "unicode")
        if "Array" not in node[Z.IF_LEFT_VAR_TYPE]:
            left = left.getValue()
            if kind == VA.VAR:
                right = self.vars[node[Z.IF_RIGHT_VAR_VALUE]].getValue()
            elif kind == VA.INPUT:
                right = node[Z.IF_RIGHT_VAR_VALUE]
            else:
                right = None
            op = op.strip()
            for symbol, compare in SYMBOLS:
                if op == symbol:
                    return compare(left, right)
            return False
        start_kind = node[Z.IF_LEFT_VAR_ARR_START_INDEX_TYPE]
        if start_kind == VA.INPUT:
            start = node[Z.IF_LEFT_VAR_ARR_START_INDEX_VALUE]
        elif start_kind == VA.VAR:
            start = self.vars[node[Z.IF_LEFT_VAR_ARR_START_INDEX_VAR_NAME]].getValue()
        else:
            start = 0
        if type(start) is not int:
            raise TypeError("Expected int")
        length = node[Z.IF_LEFT_VAR_ARR_DATA_LEN]
        values = left.getValue()
        if not isinstance(values, list):
            raise TypeError("Expected list")
        left_list = values[start:start + length]
        if kind == VA.INPUT:
            literal = ast.literal_eval(node[Z.IF_RIGHT_VAR_VALUE])
            right_list = literal if type(literal) is list else [literal]
        elif kind == VA.VAR:
            right_start = node[Z.IF_RIGHT_VAR_ARR_START_INDEX]
            right_list = self.vars[node[Z.IF_RIGHT_VAR_VALUE]].getValue()[
                right_start:right_start + length]
        else:
            right_list = []
        if type(op) is not str:
            raise TypeError("Argument 'operator' has incorrect type")
        for member, (_, compare) in zip(OPERATORS, SYMBOLS):
            if op == getattr(Operator, member):
                return compare(left_list, right_list)
        return False


SYMBOLS = (("==", operator.eq), ("!=", operator.ne), (">=", operator.ge), ("<=", operator.le),
           (">", operator.gt), ("<", operator.lt))
OPERATORS = ("EQUAL", "NOT_EQUAL", "BIG_OR_EQUAL", "SMALL_OR_EQUAL", "BIG", "SMALL")


def plain_rate(prog, funcs, variables, nodes, catalogue):
    prog = numbered(prog)
    funcs = {f[Z.DEFAULT_FUNC_NAME]: f for f in numbered(funcs or [])}
    depths = {}

    def index(items, depth):
        for n in items:
            depths.setdefault(n[Z.DEFAULT_NODE_ID], depth)
            index(n.get(Z.DEFAULT_CHILD_NODE_LIST, []), depth + 1)

    index(prog, 0)
    for f in funcs.values():  # a function's body is at depth 0 of its tree
        index(f[Z.DEFAULT_CHILD_NODE_LIST], 0)
    depth_list = [depths.get(i, -1) for i in range(max(depths) + 1)]
    interp = PlainInterpreter({n: PyValueCell(v) for n, v in variables.items()}, funcs,
                              device_caller(catalogue), depth_list, max(depth_list) + 1)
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
    """A host thread asks for the status record every 2 ms while the engine
    spins; each latency runs from the moment the thread asks (its 2 ms slot,
    or now when it is already past) to the record in hand, so it includes
    waking up and waiting for the GIL."""
    variables = {f"v{i}": i for i in range(nvars)}
    variables["x"] = 0
    fc, _ = play(BUSY, variables)
    kit.wait_until(lambda: fc.makeRealtimeProgramInfoData() != {})
    times = []

    def host():
        slot = time.perf_counter()
        for _ in range(samples):
            slot += 0.002
            now = time.perf_counter()
            if slot > now:
                time.sleep(slot - now)
            else:
                slot = now
            record = fc.makeRealtimeProgramInfoData()
            times.append(time.perf_counter() - slot)
            assert len(record["program"]["varInfo"]) == nvars + 1

    asker = threading.Thread(target=host)
    asker.start()
    asker.join()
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


def host_lateness(seconds, spinning=True):
    """Lateness of a host thread sleeping 1 ms; without the engine
    (spinning=False) it is what the machine itself gives."""
    if spinning:
        play(BUSY, {"x": 0})
        kit.wait_until(lambda: stamp_of(RUN_LINE) is not None)
    late = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        time.sleep(0.001)
        late.append(time.perf_counter() - t0 - 0.001)
    if spinning:
        t_stop = time.perf_counter()
        MainData.isRunningZANProgram = False
        wait_end(t_stop)
    return late


def ms(v):
    return f"{v * 1000:.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller runs")
    parser.add_argument("--only", nargs="*", help="node-rate workloads whose name contains one "
                        "of these texts (and nothing else)")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    samples = 200 if args.quick else 1000
    table = workloads(scale)
    names = [n for n in table if not args.only or any(o in n for o in args.only)]

    print("nodes per second (one core): engine, plain Python interpreter, ratio")
    print(f"  {'workload':36} {'engine':>12} {'plain Python':>13} {'ratio':>7}")
    for name in names:
        prog, funcs, variables, per_pass, passes, catalogue = table[name]
        nodes = per_pass * passes
        # best of nine engine runs (some last a few tens of milliseconds) and
        # three plain runs, taken in turns so that both meet the same load
        # (the machine may be busy with others); every run gets fresh trees
        # and variables
        engine = plain = 0.0
        for turn in range(9):
            engine = max(engine, engine_rate(*workloads(scale)[name][:3], nodes, catalogue))
            if turn % 4 == 0:
                plain = max(plain, plain_rate(*workloads(scale)[name][:3], nodes, catalogue))
        print(f"  {name:36} {engine:12,.0f} {plain:13,.0f} {engine / plain:6.1f}x")
    if args.only:
        return

    print("status record latency while the engine spins (p50 / p99)")
    for n in (10, 100, 1000):
        t = status_latency(n, samples)
        print(f"  {n:5} variables: {ms(pct(t, 0.5))} / {ms(pct(t, 0.99))}")

    print("stop latency: running flag cleared -> end line (median / max)")
    for label, paused in (("busy LOOP", False), ("pause gate", True)):
        t = stop_latency(paused, 5 if args.quick else 20)
        print(f"  {label:12} {ms(statistics.median(t))} / {ms(max(t))}")

    for label, spinning in (("while the engine spins", True), ("no program (the machine)", False)):
        late = host_lateness(1.0 if args.quick else 3.0, spinning)
        print(f"host thread sleeping 1 ms, {label}: lateness "
              f"p50 {ms(pct(late, 0.5))}, p99 {ms(pct(late, 0.99))}, max {ms(max(late))}")


if __name__ == "__main__":
    main()
