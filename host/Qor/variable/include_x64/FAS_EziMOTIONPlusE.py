"""Simulated motion library: the board commands, answered by simulated boards.

One simulated board per board id (made on first use) with a servo that
switches after a short delay, actual and command positions, a velocity,
moves that end after their time (velocity in pulses per second), inputs,
outputs and parameters.  Commands answer a result code (ReturnCodes_Define)
or a pair (code, value); a pair after a failure code carries 0.  Every
number passed must be an int (TypeError otherwise), as the real library's
C interface takes them.

For tests and hosts, `sim` (a BoardSet) holds the boards and the faults:

    sim.board(2).inputs = SERVO2_IN_BITMASK_ORIGIN   # drive an input
    sim.board(2).report_servo = False                # servo flag never changes
    sim.board(2).reachable = False                   # FAS_Connect answers 0
    sim.fail("FAS_MoveStop", FMM_NO_REPLY)            # a failure code (pairs keep their value)
    sim.answer("FAS_GetAxisStatus", (0, 1, 2))       # any answer, as given
    sim.raise_on("FAS_ClearPosition", OSError("x"))  # the call raises
    sim.hook("FAS_MoveStop", fn)                     # fn(*args) runs first (blocking allowed)
    sim.calls                                        # [(name, args), ...] in call order
                                                     # (the oldest half goes past keep_calls)
    sim.reset()                                      # no boards, faults, hooks or calls

Faults take `board=` (one board id only) and `times=` (that many calls, then
gone); the first matching fault applies.  Hooks run outside the library's
lock, so a hook that blocks holds up only its own caller.
"""

import threading
import time

from .MOTION_DEFINE import DIR_POSITIVE, MAX_BOARD_ID, MIN_BOARD_ID, PARAM_DEFAULTS
from .MOTION_EziSERVO2_DEFINE import (EZISERVO2_AXISSTATUS as _F, SERVO2_IN_BITMASK_LIMITN,
                                      SERVO2_IN_BITMASK_LIMITP)
from .ReturnCodes_Define import (FMM_BAD_ARGUMENT, FMM_BOARD_NOT_CONNECTED,
                                 FMM_COMMAND_REFUSED, FMM_OK)

__all__ = [
    "FAS_Connect", "FAS_Close", "FAS_ServoEnable", "FAS_GetAxisStatus",
    "FAS_MoveSingleAxisIncPos", "FAS_MoveSingleAxisAbsPos", "FAS_MoveVelocity",
    "FAS_MoveStop", "FAS_EmergencyStop", "FAS_MoveOriginSingleAxis", "FAS_ClearPosition",
    "FAS_ServoAlarmReset", "FAS_SetIOOutput", "FAS_GetIOInput", "FAS_GetActualPos",
    "FAS_GetCommandPos", "FAS_GetActualVel", "FAS_SetCommandPos", "FAS_SetActualPos",
    "FAS_GetParameter", "FAS_SetParameter", "sim", "SimBoard", "BoardSet",
]

_PAIR_COMMANDS = {"FAS_GetAxisStatus", "FAS_GetIOInput", "FAS_GetActualPos",
                  "FAS_GetCommandPos", "FAS_GetActualVel", "FAS_GetParameter"}


def _int(value, what):
    if type(value) is not int:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


class SimBoard:
    """One simulated board.

    Set by tests and hosts: reachable, report_servo, servo_delay (s),
    stop_time (s, the slow-down of a stop), origin_speed (pulses/s), inputs;
    alarm() raises a servo alarm.  Read: connected, address, servo_on (as
    reported), moving, actual_pos, command_pos, velocity, outputs, params."""

    def __init__(self, board_id, clock):
        self.board_id = board_id
        self._clock = clock
        self.reachable = True
        self.report_servo = True
        self.servo_delay = 0.005
        self.stop_time = 0.02
        self.origin_speed = 20000
        self.connected = False
        self.address = None
        self.inputs = 0
        self.outputs = 0
        self.params = dict(PARAM_DEFAULTS)
        self._servo = False              # the state the board switches to
        self._servo_reported = False     # the state its status shows
        self._servo_change_at = None     # when the reported state follows
        self._alarm = False
        self._emergency = False
        self._origin_ok = False
        self._homing = False
        # motion: positions at t0, then moving at velocity v until t1 (None: no end)
        self._act = 0
        self._cmd = 0
        self._t0 = clock()
        self._v = 0.0
        self._t1 = self._t0
        self._moving = False

    # ---------------------------------------------------------------- state

    def _now(self):
        """The clock, after the servo switch and a motion end that are due."""
        now = self._clock()
        if self._servo_change_at is not None and now >= self._servo_change_at:
            self._servo_change_at = None
            if self.report_servo:
                self._servo_reported = self._servo
        if self._moving and self._t1 is not None and now >= self._t1:
            self._settle(self._t1)
            if self._homing:
                self._homing = False
                self._origin_ok = True
        return now

    def _travel(self, now):
        end = now if self._t1 is None else min(now, self._t1)
        return int(round(self._v * max(0.0, end - self._t0)))

    def _here(self, now):
        return self._act + self._travel(now)

    def _settle(self, now):
        """Fold the motion up to `now` into the positions and come to rest."""
        d = self._travel(now)
        self._act += d
        self._cmd += d
        self._t0, self._v, self._t1, self._moving = now, 0.0, now, False

    def _start(self, now, distance, speed, least=0.0):
        """Move by `distance` pulses (None: without end) at `speed` pulses/s
        (signed for a move without end); the move lasts at least `least` s."""
        self._settle(now)
        self._emergency = False
        self._moving = True
        if distance is None:
            self._v, self._t1 = float(speed), None
            return
        span = abs(distance) / speed
        if span < least:
            span = least
        self._v = distance / span if span else 0.0
        self._t1 = now + span

    @property
    def moving(self):
        self._now()
        return self._moving

    @property
    def servo_on(self):
        """The servo state as the board reports it."""
        self._now()
        return self._servo_reported

    @property
    def actual_pos(self):
        return self._here(self._now())

    @property
    def command_pos(self):
        now = self._now()
        return self._cmd + self._travel(now)

    @property
    def velocity(self):
        self._now()
        return int(self._v) if self._moving else 0

    def alarm(self):
        """Raise a servo alarm: the servo drops out and the axis stops."""
        self._settle(self._now())
        self._homing = False
        self._alarm = True
        self._servo = self._servo_reported = False
        self._servo_change_at = None

    def status_bits(self):
        self._now()
        bits = 0
        if self._servo_reported:
            bits |= _F.FFLAG_SERVOON
            if not self._moving:
                bits |= _F.FFLAG_INPOSITION
        if self._moving:
            bits |= _F.FFLAG_MOTIONING
        if self._homing:
            bits |= _F.FFLAG_ORIGINRETURNING
        if self._origin_ok:
            bits |= _F.FFLAG_ORIGINRETOK
        if self._alarm:
            bits |= _F.FFLAG_SERVOALARM
        if self._emergency:
            bits |= _F.FFLAG_EMGSTOP
        if self.inputs & SERVO2_IN_BITMASK_LIMITP:
            bits |= _F.FFLAG_HWLIMITP
        if self.inputs & SERVO2_IN_BITMASK_LIMITN:
            bits |= _F.FFLAG_HWLIMITN
        return bits

    # ---------------------------------------------------------------- commands

    def servo_enable(self, on):
        now = self._now()
        if on and self._alarm:
            return FMM_COMMAND_REFUSED
        if not on:  # the axis stops with the servo
            self._settle(now)
            self._homing = False
        self._servo = bool(on)
        self._servo_change_at = now + self.servo_delay
        return FMM_OK

    def _refused(self):
        # moves need the servo on (as switched, even before the status shows it)
        return not self._servo or self._alarm

    def move_by(self, pulses, velocity):
        now = self._now()
        if self._refused():
            return FMM_COMMAND_REFUSED
        if velocity <= 0:
            return FMM_BAD_ARGUMENT
        self._homing = False
        self._start(now, pulses, velocity)
        return FMM_OK

    def move_to(self, position, velocity):
        now = self._now()
        return self.move_by(position - self._here(now), velocity)

    def move_velocity(self, velocity, direction):
        now = self._now()
        if self._refused():
            return FMM_COMMAND_REFUSED
        if velocity <= 0 or direction not in (0, 1):
            return FMM_BAD_ARGUMENT
        self._homing = False
        self._start(now, None, velocity if direction == DIR_POSITIVE else -velocity)
        return FMM_OK

    def stop(self, emergency):
        now = self._now()
        if emergency or not self._moving or not self.stop_time:
            self._settle(now)
        else:  # slows down to rest over stop_time
            v = self._v
            self._settle(now)
            self._moving, self._v, self._t1 = True, v / 2, now + self.stop_time
        self._homing = False
        self._emergency = emergency
        return FMM_OK

    def move_origin(self):
        """The origin search runs to position 0 (at least 10 ms)."""
        now = self._now()
        if self._refused():
            return FMM_COMMAND_REFUSED
        self._start(now, -self._here(now), self.origin_speed, least=0.01)
        self._homing = True
        self._origin_ok = False
        return FMM_OK

    def clear_position(self):
        """Both counters read 0 from now on (a running move goes on from there)."""
        now = self._now()
        self._act -= self._here(now)
        self._cmd -= self._cmd + self._travel(now)
        return FMM_OK

    def set_position(self, which, value):
        now = self._now()
        if which == "command":
            self._cmd = value - self._travel(now)
        else:
            self._act = value - self._travel(now)
        return FMM_OK

    def alarm_reset(self):
        self._now()
        self._alarm = False
        return FMM_OK


class BoardSet:
    """The simulated boards by id, the injected faults and the call record."""

    def __init__(self, clock=time.monotonic, keep_calls=100_000):
        self._clock = clock
        self.keep_calls = keep_calls
        self._lock = threading.RLock()
        self.reset()

    def reset(self):
        with self._lock:
            self._boards = {}
            self._faults = []
            self._hooks = []
            self.calls = []

    def board(self, board_id):
        with self._lock:
            b = self._boards.get(board_id)
            if b is None:
                b = self._boards[board_id] = SimBoard(board_id, self._clock)
            return b

    def boards(self):
        with self._lock:
            return dict(self._boards)

    # ---------------------------------------------------------------- faults

    def _add(self, name, board, times, action):
        if times is not None and times < 1:
            raise ValueError("times must be at least 1")
        with self._lock:
            self._faults.append([name, board, times, action])

    def fail(self, name, code, board=None, times=None):
        """`name` answers the failure `code` (in a pair: with the board's value)."""
        self._add(name, board, times, ("code", code))

    def answer(self, name, value, board=None, times=None):
        """`name` answers `value` exactly as given (no board state changes)."""
        self._add(name, board, times, ("answer", value))

    def raise_on(self, name, error, board=None, times=None):
        """`name` raises `error` (an exception instance)."""
        self._add(name, board, times, ("raise", error))

    def hook(self, name, fn, board=None):
        """fn(*args) runs at the start of each call of `name`."""
        with self._lock:
            self._hooks.append((name, board, fn))

    def clear_faults(self):
        with self._lock:
            self._faults.clear()
            self._hooks.clear()

    def called(self, name):
        """The argument tuples of the calls of `name`, in order."""
        with self._lock:
            return [args for n, args in self.calls if n == name]

    # ---------------------------------------------------------------- calls

    def _fault(self, name, board_id):
        for fault in self._faults:
            fname, fboard, times, action = fault
            if fname == name and (fboard is None or fboard == board_id):
                if times is not None:
                    fault[2] = times - 1
                    if fault[2] == 0:
                        self._faults.remove(fault)
                return action
        return None

    def call(self, name, board_id, args, serve, connected=True):
        """Record the call, apply a fault or serve it with serve(board); a
        board not connected answers FMM_BOARD_NOT_CONNECTED unless `connected`
        is false (serve then gets the board, made if need be)."""
        with self._lock:
            hooks = [fn for n, b, fn in self._hooks if n == name and b in (None, board_id)]
        for fn in hooks:
            fn(*args)
        with self._lock:
            self.calls.append((name, args))
            if len(self.calls) > self.keep_calls:  # a long run keeps its recent calls
                del self.calls[:len(self.calls) // 2]
            action = self._fault(name, board_id)
            if action is not None:
                kind, value = action
                if kind == "raise":
                    raise value
                if kind == "answer":
                    return value
                if name in _PAIR_COMMANDS:
                    answer = self._serve(name, board_id, serve, connected)
                    return (value, answer[1] if answer[0] == FMM_OK else 0)
                return value
            return self._serve(name, board_id, serve, connected)

    def _serve(self, name, board_id, serve, connected):
        if not connected:
            return serve(self.board(board_id))
        b = self._boards.get(board_id)
        if b is None or not b.connected:
            return (FMM_BOARD_NOT_CONNECTED, 0) if name in _PAIR_COMMANDS \
                else FMM_BOARD_NOT_CONNECTED
        return serve(b)


sim = BoardSet()


def _command(name, board_id, args, serve):
    _int(board_id, "board id")
    for i, a in enumerate(args):
        _int(a, f"argument {i + 2}")
    return sim.call(name, board_id, (board_id,) + tuple(args), serve)


def _pair(value):
    return (FMM_OK, value)


# ---------------------------------------------------------------- connection

def FAS_Connect(a, b, c, d, board_id):
    """Open the connection to board `board_id` at address a.b.c.d: 1, or 0
    when the address or id is out of range or the board is unreachable."""
    for i, x in enumerate((a, b, c, d, board_id)):
        _int(x, "board id" if i == 4 else f"address byte {i + 1}")

    def serve(board):
        if not all(0 <= x <= 255 for x in (a, b, c, d)):
            return 0
        if not MIN_BOARD_ID <= board_id <= MAX_BOARD_ID or not board.reachable:
            return 0
        board.connected = True
        board.address = f"{a}.{b}.{c}.{d}"
        return 1

    return sim.call("FAS_Connect", board_id, (a, b, c, d, board_id), serve, connected=False)


def FAS_Close(board_id):
    """Close the connection to the board; answers nothing."""
    _int(board_id, "board id")

    def serve(board):
        board.connected = False

    sim.call("FAS_Close", board_id, (board_id,), serve, connected=False)


# ---------------------------------------------------------------- servo and status

def FAS_ServoEnable(board_id, on):
    return _command("FAS_ServoEnable", board_id, (on,), lambda b: b.servo_enable(on))


def FAS_ServoAlarmReset(board_id):
    return _command("FAS_ServoAlarmReset", board_id, (), lambda b: b.alarm_reset())


def FAS_GetAxisStatus(board_id):
    return _command("FAS_GetAxisStatus", board_id, (), lambda b: _pair(b.status_bits()))


# ---------------------------------------------------------------- motion

def FAS_MoveSingleAxisIncPos(board_id, pulses, velocity):
    return _command("FAS_MoveSingleAxisIncPos", board_id, (pulses, velocity),
                    lambda b: b.move_by(pulses, velocity))


def FAS_MoveSingleAxisAbsPos(board_id, position, velocity):
    return _command("FAS_MoveSingleAxisAbsPos", board_id, (position, velocity),
                    lambda b: b.move_to(position, velocity))


def FAS_MoveVelocity(board_id, velocity, direction):
    return _command("FAS_MoveVelocity", board_id, (velocity, direction),
                    lambda b: b.move_velocity(velocity, direction))


def FAS_MoveStop(board_id):
    return _command("FAS_MoveStop", board_id, (), lambda b: b.stop(False))


def FAS_EmergencyStop(board_id):
    return _command("FAS_EmergencyStop", board_id, (), lambda b: b.stop(True))


def FAS_MoveOriginSingleAxis(board_id):
    return _command("FAS_MoveOriginSingleAxis", board_id, (), lambda b: b.move_origin())


# ---------------------------------------------------------------- I/O

def FAS_SetIOOutput(board_id, set_mask, clear_mask):
    def serve(b):
        b.outputs = (b.outputs | set_mask) & ~clear_mask
        return FMM_OK

    return _command("FAS_SetIOOutput", board_id, (set_mask, clear_mask), serve)


def FAS_GetIOInput(board_id):
    return _command("FAS_GetIOInput", board_id, (), lambda b: _pair(b.inputs))


# ---------------------------------------------------------------- positions

def FAS_GetActualPos(board_id):
    return _command("FAS_GetActualPos", board_id, (), lambda b: _pair(b.actual_pos))


def FAS_GetCommandPos(board_id):
    return _command("FAS_GetCommandPos", board_id, (), lambda b: _pair(b.command_pos))


def FAS_GetActualVel(board_id):
    return _command("FAS_GetActualVel", board_id, (), lambda b: _pair(b.velocity))


def FAS_ClearPosition(board_id):
    return _command("FAS_ClearPosition", board_id, (), lambda b: b.clear_position())


def FAS_SetCommandPos(board_id, position):
    return _command("FAS_SetCommandPos", board_id, (position,),
                    lambda b: b.set_position("command", position))


def FAS_SetActualPos(board_id, position):
    return _command("FAS_SetActualPos", board_id, (position,),
                    lambda b: b.set_position("actual", position))


# ---------------------------------------------------------------- parameters

def FAS_GetParameter(board_id, number):
    def serve(b):
        if number not in b.params:
            return (FMM_BAD_ARGUMENT, 0)
        return _pair(b.params[number])

    return _command("FAS_GetParameter", board_id, (number,), serve)


def FAS_SetParameter(board_id, number, value):
    def serve(b):
        if number not in b.params:
            return FMM_BAD_ARGUMENT
        b.params[number] = value
        return FMM_OK

    return _command("FAS_SetParameter", board_id, (number, value), serve)
