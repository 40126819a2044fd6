"""Off-robot stand-in for RPi.GPIO: a simulated expansion board.

It keeps the rules of the board library (one numbering mode per process until
a full cleanup, a pin must be set up before it is read or driven, outputs only
drive pins set up as outputs, one software PWM per pin) and records what the
pins saw with time stamps, so that tests can drive input levels and check
levels, duty cycles and frequencies afterwards.

Test helpers (not part of the board library): reset, set_input, levels,
reads, duties, frequencies, events, direction, pwm_running, warnings_on,
set_clock.
"""
import time as _time
import warnings as _warnings

BOARD = 10
BCM = 11
OUT = 0
IN = 1
LOW = 0
HIGH = 1
PUD_OFF = 20
PUD_DOWN = 21
PUD_UP = 22
VERSION = "0.0-standin"

# Header pins that carry a GPIO line, for BOARD numbering.
_BOARD_PINS = frozenset((3, 5, 7, 8, 10, 11, 12, 13, 15, 16, 18, 19, 21, 22, 23, 24,
                         26, 27, 28, 29, 31, 32, 33, 35, 36, 37, 38, 40))
_BCM_PINS = frozenset(range(28))

# Reads kept since the last reset. A loop that never ends (a line follower
# whose stop was lost) reaches it within seconds on a time double, and fails
# with this reason instead of filling the memory until a watchdog kills it.
READ_LIMIT = 200000


class _Board:
    def __init__(self):
        self.clock = _time.monotonic
        self.clear()

    def clear(self):
        self.mode = None
        self.warnings = True
        self.direction = {}   # channel -> IN / OUT while set up
        self.level = {}       # channel -> last level driven
        self.inputs = {}      # channel -> int, list (consumed), or callable
        self.history = {}     # (kind, channel) -> [(t, value)]
        self.log = []         # (t, name, channel, value)
        self.pwm = {}         # channel -> running PWM object
        self.reads = 0

    def now(self):
        return self.clock()

    def record(self, kind, channel, value):
        t = self.now()
        self.history.setdefault((kind, channel), []).append((t, value))
        self.log.append((t, kind, channel, value))


_board = _Board()


def _need_mode():
    if _board.mode is None:
        raise RuntimeError("Please set pin numbering mode using GPIO.setmode(GPIO.BOARD) "
                           "or GPIO.setmode(GPIO.BCM)")


def _channel(channel):
    if isinstance(channel, bool) or not isinstance(channel, int):
        raise ValueError("Channel must be an integer or list/tuple of integers")
    valid = _BCM_PINS if _board.mode == BCM else _BOARD_PINS
    if channel not in valid:
        raise ValueError("The channel sent is invalid on a Raspberry Pi")
    return channel


def _channels(channel):
    if isinstance(channel, (list, tuple)):
        return [_channel(c) for c in channel]
    return [_channel(channel)]


def setmode(mode):
    if mode not in (BCM, BOARD):
        raise ValueError("An invalid mode was passed to setmode()")
    if _board.mode is not None and _board.mode != mode:
        raise ValueError("A different mode has already been set!")
    _board.mode = mode
    _board.log.append((_board.now(), "setmode", None, mode))


def getmode():
    return _board.mode


def setwarnings(flag):
    _board.warnings = bool(flag)
    _board.log.append((_board.now(), "setwarnings", None, bool(flag)))


def setup(channel, direction, pull_up_down=PUD_OFF, initial=-1):
    _need_mode()
    if direction not in (IN, OUT):
        raise ValueError("An invalid direction was passed to setup()")
    if pull_up_down not in (PUD_OFF, PUD_DOWN, PUD_UP):
        raise ValueError("Invalid value for pull_up_down - should be either PUD_OFF, "
                         "PUD_UP or PUD_DOWN")
    for ch in _channels(channel):
        if ch in _board.direction and _board.warnings:
            _warnings.warn("This channel is already in use, continuing anyway.  "
                           "Use GPIO.setwarnings(False) to disable warnings.", RuntimeWarning)
        _board.direction[ch] = direction
        _board.record("setup", ch, direction)
        if direction == OUT and initial != -1:
            _drive(ch, initial)


def _drive(ch, value):
    if isinstance(value, float) or not isinstance(value, int):
        raise ValueError("Value must be an integer/boolean or a list/tuple of integers/booleans")
    level = HIGH if value else LOW
    _board.level[ch] = level
    _board.record("level", ch, level)


def output(channel, value):
    _need_mode()
    chans = _channels(channel)
    values = list(value) if isinstance(value, (list, tuple)) else [value] * len(chans)
    if len(values) != len(chans):
        raise RuntimeError("Number of channels != number of values")
    for ch, v in zip(chans, values):
        if _board.direction.get(ch) != OUT:
            raise RuntimeError("The GPIO channel has not been set up as an OUTPUT")
        _drive(ch, v)


def input(channel):  # noqa: A001 - the board library's name
    _need_mode()
    ch = _channel(channel)
    direction = _board.direction.get(ch)
    if direction is None:
        raise RuntimeError("You must setup() the GPIO channel first")
    if _board.reads >= READ_LIMIT:
        raise RuntimeError("board stand-in: %d reads since the board was reset, "
                           "a loop that never ends?" % READ_LIMIT)
    _board.reads += 1
    if direction == OUT:
        value = _board.level.get(ch, LOW)
    else:
        value = _next_input(ch)
    _board.record("read", ch, value)
    return value


def _next_input(ch):
    src = _board.inputs.get(ch, LOW)
    if callable(src):
        return src()
    if isinstance(src, list):
        # A sequence is consumed read by read; its last level then stays.
        return src.pop(0) if len(src) > 1 else src[0]
    return src


def cleanup(channel=None):
    if channel is None:
        chans = list(_board.direction)
    else:
        chans = _channels(channel) if _board.mode is not None else list(
            channel if isinstance(channel, (list, tuple)) else [channel])
    for ch in chans:
        p = _board.pwm.pop(ch, None)
        if p is not None:
            p._running = False
            _board.record("stop", ch, None)
        _board.direction.pop(ch, None)
        _board.record("cleanup", ch, None)
    if channel is None:
        _board.mode = None


class PWM:
    """Software PWM on one output pin."""

    def __init__(self, channel, frequency):
        _need_mode()
        ch = _channel(channel)
        if _board.direction.get(ch) != OUT:
            raise RuntimeError("You must setup() the GPIO channel as an output first")
        if frequency <= 0.0:
            raise ValueError("frequency must be greater than 0.0")
        if ch in _board.pwm:
            raise RuntimeError("A PWM object already exists for this GPIO channel")
        self._channel = ch
        self._running = False
        self.frequency = frequency
        self.dutycycle = 0.0
        _board.pwm[ch] = self
        _board.record("freq", ch, frequency)

    @staticmethod
    def _check_duty(dc):
        if dc < 0.0 or dc > 100.0:
            raise ValueError("dutycycle must have a value from 0.0 to 100.0")

    def start(self, dutycycle):
        self._check_duty(dutycycle)
        owner = _board.pwm.get(self._channel)
        if owner is not None and owner is not self:
            raise RuntimeError("A PWM object already exists for this GPIO channel")
        _board.pwm[self._channel] = self
        self._running = True
        self.dutycycle = dutycycle
        _board.record("start", self._channel, dutycycle)
        _board.record("duty", self._channel, dutycycle)

    def ChangeDutyCycle(self, dutycycle):
        self._check_duty(dutycycle)
        self.dutycycle = dutycycle
        _board.record("duty", self._channel, dutycycle)

    def ChangeFrequency(self, frequency):
        if frequency <= 0.0:
            raise ValueError("frequency must be greater than 0.0")
        self.frequency = frequency
        _board.record("freq", self._channel, frequency)

    def stop(self):
        self._running = False
        if _board.pwm.get(self._channel) is self:
            del _board.pwm[self._channel]
        _board.record("stop", self._channel, None)


# ---- test helpers --------------------------------------------------------------


def reset():
    """A fresh board: no numbering mode, no pins set up, no history."""
    _board.clear()


def set_clock(fn):
    """Time stamps come from fn() (time.monotonic by default)."""
    _board.clock = fn or _time.monotonic


def set_input(channel, levels):
    """What the pin reads: a level, a sequence of levels read one by one (the
    last one then stays), or a callable asked at every read."""
    if isinstance(levels, (list, tuple)):
        if not levels:
            raise ValueError("empty level sequence")
        levels = list(levels)
    _board.inputs[channel] = levels


def levels(channel):
    """[(t, level)] driven on an output pin."""
    return list(_board.history.get(("level", channel), []))


def reads(channel):
    """[(t, level)] returned by input()."""
    return list(_board.history.get(("read", channel), []))


def duties(channel):
    """[(t, duty cycle)] of the software PWM on the pin (start and changes)."""
    return list(_board.history.get(("duty", channel), []))


def frequencies(channel):
    """[(t, frequency)] of the software PWM on the pin (creation and changes)."""
    return list(_board.history.get(("freq", channel), []))


def events():
    """Every recorded call, in order: (t, name, channel, value)."""
    return list(_board.log)


def direction(channel):
    """IN or OUT while the pin is set up, else None."""
    return _board.direction.get(channel)


def pwm_running(channel):
    p = _board.pwm.get(channel)
    return bool(p and p._running)


def warnings_on():
    return _board.warnings
