"""Builders of program documents and recording stand-in links for the
program manager's tests."""

import contextlib
import threading
import time
import types

from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
from Qor.const.programVarType import ProgramVarType as VT
from Qor.const.valueAssignType import ValueAssignType as VAT
from Qor.data.mainData import MainData
from Qor.hulutils.log import HulLog

END_LINE = "============ __zanProgramRunningThreadHandler terminated..."
PROGRESS = [
    "[10%] 마지막 프로그램 노드 id값 : ",
    "[20%] 프로그램 트리의 각 노드별 뎁스 정보 : ",
    "[30%] self.__ifExecutionListInProgram : ",
    "[40%] self.__ifExecutionListInEvent : ",
    "[50%]self.__ifExecutionListInUserFunc : ",
    "[60%] user vars create start",
    "[80%] user vars create complete",
    "[90%] user Func create complete",
    "[100%] Program Node Run",
]


def node(node_id, cmd="Empty", children=None, enable=True, **fields):
    n = {Z.DEFAULT_NODE_ID: node_id, Z.DEFAULT_CMD_ID: cmd, Z.DEFAULT_ENABLE: enable}
    if children is not None:
        n[Z.DEFAULT_CHILD_NODE_LIST] = children
    n.update(fields)
    return n


def condition(var, op, value):
    """Scalar condition fields: value variable `var` compared with `value`."""
    return {Z.IF_LEFT_VAR_NAME: var, Z.IF_RIGHT_VAR_TYPE: VAT.INPUT, Z.IF_OPERATOR: op,
            Z.IF_LEFT_VAR_TYPE: VT.TYPE_INT, Z.IF_RIGHT_VAR_VALUE: value}


def event(node_id=0, cycle=0.05, cmd="Event", children=None, when=("go", "==", 1), **fields):
    """An event node whose condition is `when` (by default on the variable GO)."""
    n = {Z.DEFAULT_NODE_ID: node_id, "cmdId": cmd, Z.EVENT_CYCLE: cycle,
         Z.DEFAULT_CHILD_NODE_LIST: children if children is not None else []}
    n.update(condition(*when))
    n.update(fields)
    return n


def value_var(name, value, var_type=VT.TYPE_INT, enable=True):
    return {Z.VAR_TYPE: var_type, Z.DEFAULT_ENABLE: enable, Z.VAR_NAME: name, Z.VAR_VALUE: value}


def link_var(var_type, name, enable=True, **fields):
    n = {Z.VAR_TYPE: var_type, Z.DEFAULT_ENABLE: enable, Z.VAR_NAME: name}
    n.update({getattr(Z, k): v for k, v in fields.items()})
    return n


def program(prog=None, events=None, funcs=None, variables=None):
    """A document; every tree defaults to one placeholder node, the variables
    to the value variable "go" (0) that events test by default."""
    return {
        Z.TREE_PROGRAM: prog if prog is not None else [node(0)],
        Z.TREE_EVENT: events if events is not None else [event(cmd="Empty")],
        Z.TREE_FUNC: funcs if funcs is not None else [node(0)],
        Z.TREE_VARIABLE: variables if variables is not None else [value_var("go", 0)],
    }


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.002)


def log_has(text):
    return text in list(HulLog.lines)


def running():
    return MainData.isRunningZANProgram is True


# ---------------------------------------------------------------- stand-in links

class FakeLinkBase:
    """Records construction, connect and isConnected calls; `connected` (class
    level) answers isConnected; `on_connect` (class level) runs inside connect."""

    connected = True
    on_connect = None

    def __init__(self, eventCallback, *args):
        self.eventCallback = eventCallback
        self.ctor_args = args
        self.connect_args = None
        self.polls = 0
        type(self).made.append(self)

    def connect(self, *args):
        self.connect_args = args
        if type(self).on_connect:
            type(self).on_connect(self)

    def isConnected(self):
        self.polls += 1
        return type(self).connected

    def fire(self, event_id):
        self.eventCallback(event_id, self)


LINKS = {
    "socketLink": "SocketLink",
    "registerLink": "RegisterLink",
    "ladderLink": "LadderLink",
    "stepperLink": "StepperLink",
    "radioLink": "RadioLink",
    "brokerLink": "BrokerLink",
}


def fake_link_module(module_name):
    class_name = LINKS[module_name]
    cls = type(class_name, (FakeLinkBase,), {"made": [], "connected": True, "on_connect": None})
    module = types.ModuleType(f"Qor.variable.{module_name}")
    setattr(module, class_name, cls)
    return module, cls


class Excepthook:
    """Collects errors that end threads."""

    def __init__(self):
        self.errors = []
        self._lock = threading.Lock()

    def __call__(self, args):
        if issubclass(args.exc_type, SystemExit):  # as the default hook: no report
            return
        with self._lock:
            self.errors.append(args.exc_value)

    def types(self):
        return [type(e) for e in self.errors]

    @contextlib.contextmanager
    def installed(self):
        before = threading.excepthook
        threading.excepthook = self
        try:
            yield self
        finally:
            threading.excepthook = before


# ---------------------------------------------------------------- program nodes

from Qor.const.commandId import CommandId as C  # noqa: E402
from Qor.const.loopType import LoopType  # noqa: E402
from Qor.const.waitType import WaitType  # noqa: E402


def assign(node_id, var, value, op=""):
    return node(node_id, C.ASSIGNMENT, **{Z.ASSIGN_VAR_NAME: var, Z.ASSIGN_VAR_MATH_OPERATOR: op,
                                          Z.ASSIGN_TYPE: VAT.INPUT, Z.ASSIGN_VAR_VALUE: value,
                                          Z.ASSIGN_VAR_TYPE: VT.TYPE_INT})


def put(node_id, var, index, value):
    """Array assignment of one element: var[index] = value."""
    return node(node_id, C.ASSIGNMENT, **{
        Z.ASSIGN_VAR_NAME: var, Z.ASSIGN_VAR_MATH_OPERATOR: "", Z.ASSIGN_TYPE: VAT.INPUT,
        Z.ASSIGN_VAR_VALUE: [value], Z.ASSIGN_VAR_TYPE: VT.TYPE_INT_ARRAY,
        Z.ASSIGN_VAR_ARR_START_INDEX_TYPE: VAT.INPUT, Z.ASSIGN_VAR_ARR_START_INDEX_VALUE: index})


def callfunc(node_id, name):
    return node(node_id, C.CALLFUNC, **{Z.FUNC_NAME: name})


def func(node_id, name, children):
    return node(node_id, "Function", children, **{Z.DEFAULT_FUNC_NAME: name})


def terminate(node_id):
    return node(node_id, C.TERMINATE)


def wait_time(node_id, seconds):
    return node(node_id, C.WAIT, **{Z.WAIT_OPTION: WaitType.TIME, Z.WAIT_TIME_VALUE: seconds})


def wait_for(node_id, var, op, value):
    return node(node_id, C.WAIT, **{Z.WAIT_OPTION: WaitType.CONDITION},
                **condition(var, op, value))


def if_node(node_id, when, children, cmd=C.IF):
    return node(node_id, cmd, children, **condition(*when))


def else_node(node_id, children):
    return node(node_id, C.ELSE, children)


def loop(node_id, count, children):
    return node(node_id, C.LOOP, children, **{Z.LOOP_TYPE: LoopType.COUNT, Z.LOOP_COUNT: count})


def bookmark(node_id, name, children=None):
    return node(node_id, C.BOOKMARK, children, **{Z.BOOK_MARKNAME: name})


def var_values(record):
    return {e["varName"]: e["value"] for e in record["program"]["varInfo"]}
