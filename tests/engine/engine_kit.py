"""Builders of program nodes for the engine's tests.  Node ids are given by
numbered(), in pre-order, so trees can be written without them."""

from Qor.const.zanJsonKeyword import ZANJsonKeyword as Z
from Qor.const.commandId import CommandId as C
from Qor.const.valueAssignType import ValueAssignType as VA
from Qor.const.loopType import LoopType
from Qor.const.waitType import WaitType

INPUT, VAR = VA.INPUT, VA.VAR


def node(cmd, children=None, enable=True, **fields):
    n = {Z.DEFAULT_CMD_ID: cmd, Z.DEFAULT_ENABLE: enable}
    if children is not None:
        n[Z.DEFAULT_CHILD_NODE_LIST] = children
    n.update({getattr(Z, k): v for k, v in fields.items()})
    return n


def numbered(nodes, start=0):
    """Gives every node of the trees an id, in pre-order; returns the list."""
    counter = [start]

    def walk(items):
        for n in items:
            n.setdefault(Z.DEFAULT_NODE_ID, counter[0])
            counter[0] += 1
            walk(n.get(Z.DEFAULT_CHILD_NODE_LIST, []))

    walk(nodes)
    return nodes


def assign(name, value=None, op="", kind=INPUT, var_type="Int", **fields):
    return node(C.ASSIGNMENT, ASSIGN_VAR_NAME=name, ASSIGN_VAR_MATH_OPERATOR=op,
                ASSIGN_TYPE=kind, ASSIGN_VAR_VALUE=value, ASSIGN_VAR_TYPE=var_type, **fields)


def cond(left, op, right=None, right_kind=INPUT, left_type="Int", **fields):
    return dict(IF_LEFT_VAR_NAME=left, IF_OPERATOR=op, IF_RIGHT_VAR_VALUE=right,
                IF_RIGHT_VAR_TYPE=right_kind, IF_LEFT_VAR_TYPE=left_type, **fields)


def array_cond(left, op, right, right_kind=INPUT, start=0, length=1, start_kind=INPUT,
               right_start=0):
    fields = cond(left, op, right, right_kind, left_type="Int Array",
                  IF_LEFT_VAR_ARR_START_INDEX_TYPE=start_kind, IF_LEFT_VAR_ARR_DATA_LEN=length,
                  IF_RIGHT_VAR_ARR_START_INDEX=right_start)
    key = "IF_LEFT_VAR_ARR_START_INDEX_VALUE" if start_kind == INPUT else \
        "IF_LEFT_VAR_ARR_START_INDEX_VAR_NAME"
    fields[key] = start
    return fields


def if_(children, **c):
    return node(C.IF, children, **c)


def elif_(children, **c):
    return node(C.ELIF, children, **c)


def else_(children):
    return node(C.ELSE, children)


def loop(children, count=None, var=None, kind=None):
    if kind is None:
        kind = LoopType.COUNT if var is None else LoopType.VAR
    return node(C.LOOP, children, LOOP_TYPE=kind, LOOP_COUNT=count, LOOP_VAR_NAME=var)


def brk():
    return node(C.BREAK)


def terminate():
    return node(C.TERMINATE)


def wait_time(seconds):
    return node(C.WAIT, WAIT_OPTION=WaitType.TIME, WAIT_TIME_VALUE=seconds)


def wait_cond(**c):
    return node(C.WAIT, WAIT_OPTION=WaitType.CONDITION, **c)


def callfunc(name, params=..., returns=...):
    """A CALLFUNC node; a list left out is absent from the node."""
    fields = {"FUNC_NAME": name}
    if params is not ...:
        fields["PARAM_VALUE_LIST"] = params
    if returns is not ...:
        fields["RETURN_VALUE_LIST"] = returns
    return node(C.CALLFUNC, **fields)


def param(name, value, assign_type=None):
    p = {Z.PARAM_NAME: name, Z.PARAM_VALUE: value}
    if assign_type is not None:
        p["assignType"] = assign_type
    return p


def ret(var_name, name=None):
    r = {Z.RETURN_VALUE: var_name}
    if name is not None:
        r[Z.RETURN_NAME] = name
    return r


def function(name, children):
    return node("Func", children, DEFAULT_FUNC_NAME=name)


def read(kind, save, link, **fields):
    return node(C.READ, READ_VAR_TYPE=kind, SAVE_VAR_NAME=save, READ_VAR_NAME=link, **fields)


def write(kind, link, **fields):
    return node(C.WRITE, WRITE_VAR_TYPE=kind, WRITE_VAR_NAME=link, **fields)
