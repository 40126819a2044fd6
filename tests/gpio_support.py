"""Fixtures and helpers shared by the gpio tests: the board stand-in, a time
double, a pseudo-terminal serial line and a real Ctrl-C. A pytest plugin
(tests/conftest.py registers it): the fixtures need no import."""
import contextlib
import copy
import faulthandler
import gc
import importlib
import os
import select
import signal
import struct
import sys
import threading
import types

import pytest
import serial as pyserial


class FakeTime:
    """The module's `time`: pauses cost nothing and are recorded."""

    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def time(self):
        return self.now


@pytest.fixture
def watchdog():
    """No test that uses it may hang the run: dumps the stacks and ends the process."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def gpio():
    from control import gpio as mod
    g = vars(mod)
    saved = {k: copy.deepcopy(v) if isinstance(v, dict) else v for k, v in g.items()}
    yield mod
    for k in [k for k in g if k not in saved]:
        del g[k]
    g.update(saved)


@pytest.fixture
def fake_time(gpio):
    t = FakeTime()
    gpio.time = t
    return t


@pytest.fixture
def board(fake_time):
    """The board stand-in as the import leaves it: BCM numbering, warnings off."""
    from RPi import GPIO
    GPIO.reset()
    GPIO.set_clock(fake_time.time)
    GPIO.setmode(GPIO.BCM)
    GPIO.setwarnings(False)
    yield GPIO
    GPIO.reset()
    GPIO.set_clock(None)


def calls(GPIO, *names):
    """The recorded board calls of the given kinds, as (name, channel, value)."""
    return [e[1:] for e in GPIO.events() if not names or e[1] in names]


class Port:
    """A pseudo-terminal pair: the chassis opens the slave side with real
    pyserial, the test reads and writes the master side."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.opened = []
        self.serials = []

    def module(self):
        """Stands for the serial module inside gpio."""

        def Serial(*args, **kwargs):
            self.opened.append((args, kwargs))
            s = pyserial.Serial(self.path, args[1])
            self.serials.append(s)
            return s

        return types.SimpleNamespace(Serial=Serial, SerialException=pyserial.SerialException)

    def written(self, quiet=0.05):
        """Every byte written so far, once the line has been quiet a moment."""
        out = b""
        while select.select([self.master], [], [], quiet)[0]:
            out += os.read(self.master, 4096)
        return out

    def frames(self):
        data = self.written()
        assert len(data) % 14 == 0, data.hex(" ")
        return [data[i:i + 14].hex(" ").upper() for i in range(0, len(data), 14)]

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        for s in self.serials:
            s.close()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def port(gpio):
    p = Port()
    gpio.serial = p.module()
    yield p
    p.close()


@pytest.fixture
def chassis(gpio, board, port):
    return gpio.Mecanum_wheel()


def frame(fb, lr, tn):
    """The command frame for whole values, built independently of the module."""
    body = bytes([0x55, 0x0E, 1, 1]) + struct.pack(
        ">HHH", fb & 0xFFFF, tn & 0xFFFF, lr & 0xFFFF) + bytes([0, 0, 1])
    return (body + bytes([sum(body) % 256])).hex(" ").upper()


STOP = "55 0E 01 01 00 00 00 00 00 00 00 00 01 66"


@contextlib.contextmanager
def ctrl_c_after(delay):
    """Delivers a real SIGINT to the main thread after `delay` seconds, as the
    interrupt key would, to Python's own handler as a script has it; an
    interrupt that arrives after the block is dropped."""
    assert threading.current_thread() is threading.main_thread()
    done = threading.Event()

    def fire():
        if not done.wait(delay):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    t = threading.Thread(target=fire, daemon=True)
    t.start()
    try:
        yield
    finally:
        for _ in range(3):
            try:
                done.set()
                t.join(5)
                signal.signal(signal.SIGINT, old)  # runs a late handler first
                break
            except KeyboardInterrupt:
                pass  # it came after the block


@contextlib.contextmanager
def late_interrupts():
    """A Ctrl-C that reaches the script after the block's calls (the layer may
    raise again an interrupt that a clean-up dropped) is counted in the list
    it gives, not raised."""
    seen = []
    old = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        yield seen
    finally:
        for _ in range(100):  # lets a pending handler run
            pass
        signal.signal(signal.SIGINT, old)


def ctrl_c_here():
    """A real Ctrl-C, raised where this is called: Python runs its handler
    within the next bytecodes."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    for _ in range(100):
        pass


@contextlib.contextmanager
def as_a_script_has_it():
    """SIGINT goes to Python's own default handler in the block, as in a
    script; a Ctrl-C raised only at the block's end fails the test there.
    Yields a list that gets the handler in place at the block's end."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    after = []
    try:
        yield after
        for _ in range(100):  # lets a pending handler run
            pass
        after.append(signal.getsignal(signal.SIGINT))
    finally:
        signal.signal(signal.SIGINT, old)


def press_in_the_first_stop(chassis, stop, nth=1):
    """The chassis's nth write of the stop frame (hex text `stop`) takes a
    real Ctrl-C before its bytes leave. Returns the list of the stop's writes
    (so far)."""
    real_write = chassis.ser.write
    stops = []

    def write(data):
        if bytes(data).hex(" ").upper() == stop:
            stops.append(data)
            if len(stops) == nth:
                ctrl_c_here()
        return real_write(data)

    chassis.ser.write = write
    return stops


@contextlib.contextmanager
def pressing_in_handler_calls(press_at=None):
    """Wraps _signal's signal and getsignal, which signal.py's functions call
    as the package's do, and yields the list of calls made, as (name,
    signum). With press_at = (n, "before" or "after"), the nth call takes a
    real Ctrl-C before or after it runs: as a press that lands in signal.py's
    own code, its handler runs in Python code around the call."""
    import _signal
    calls = []
    real = {name: getattr(_signal, name) for name in ("signal", "getsignal")}

    def wrapped(name):
        def call(*args):
            calls.append((name, args[0]))
            here = press_at is not None and len(calls) == press_at[0]
            if here and press_at[1] == "before":
                ctrl_c_here()
            result = real[name](*args)
            if here and press_at[1] == "after":
                ctrl_c_here()
            return result
        return call

    for name in real:
        setattr(_signal, name, wrapped(name))
    try:
        yield calls
    finally:
        for name, f in real.items():
            setattr(_signal, name, f)


@contextlib.contextmanager
def at_terminal_defaults():
    """SIGTERM and SIGHUP at their defaults for the block, as at a terminal
    (the package takes them while it drives only then)."""
    old = [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGTERM, signal.SIGHUP)]
    try:
        yield
    finally:
        for s, h in zip((signal.SIGTERM, signal.SIGHUP), old):
            signal.signal(s, h)


def dispositions():
    """SIGINT, SIGTERM and SIGHUP's handlers, by name where they are
    Python's own or a default."""
    known = {signal.default_int_handler: "Python's", signal.SIG_DFL: "default"}
    return [known.get(signal.getsignal(s), signal.getsignal(s))
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]


class _SendsCtrlC:
    """Garbage in a cycle whose finaliser is where the Ctrl-C lands: Python runs
    its handler there and only prints the KeyboardInterrupt it raises."""

    def __init__(self):
        self.me = self

    def __del__(self):
        ctrl_c_here()


def lose_a_ctrl_c():
    """A Ctrl-C whose KeyboardInterrupt Python loses in a finaliser."""
    _SendsCtrlC()
    gc.collect()


def _first_import(gpio):
    # The process goes on with the module it had: other tests hold it.
    import control
    had = sys.modules.pop("control.fileio", None)
    try:
        importlib.import_module("control.fileio")
    finally:
        if had is not None:
            sys.modules["control.fileio"] = control.fileio = had


def _gpio_reloaded(gpio):
    # The test's doubles and the chassis's memory outlive the reload.
    kept = {k: vars(gpio)[k] for k in ("time", "serial", "old_fb", "old_lr", "old_tn")}
    importlib.reload(gpio)
    vars(gpio).update(kept)


def _set_again(gpio):
    signal.signal(signal.SIGINT, signal.getsignal(signal.SIGINT))


def _built_in_data(gpio):
    from control import mlearn
    mlearn.Datasets().get_Built_data("iris")


def _asyncio_handler(gpio):
    # asyncio's remove_signal_handler sets Python's own handler again.
    import asyncio
    loop = asyncio.new_event_loop()
    try:
        loop.add_signal_handler(signal.SIGINT, lambda: None)
        loop.remove_signal_handler(signal.SIGINT)
    finally:
        loop.close()


def _own_then_pythons(gpio):
    signal.signal(signal.SIGINT, lambda signum, frame: None)
    signal.signal(signal.SIGINT, signal.default_int_handler)


# What a script may run while a call drives that sets SIGINT's handler again
# through signal.signal (the package's import watch does, around each import).
SIGINT_SET_AGAIN = {
    "a first import of a package module": _first_import,
    "gpio reloaded": _gpio_reloaded,
    "the same handler set again": _set_again,
    "the built-in data set": _built_in_data,
}

# What sets Python's own default handler again while a call drives.
PYTHONS_HANDLER_AGAIN = {
    "Python's default set by the script":
        lambda gpio: signal.signal(signal.SIGINT, signal.default_int_handler),
    "the script's own, then Python's default": _own_then_pythons,
    "asyncio's handler added and removed": _asyncio_handler,
}

TRIGGERS = {**SIGINT_SET_AGAIN, **PYTHONS_HANDLER_AGAIN}


def warm_up(trigger):
    """Loads what `trigger` loads but the package's own import (the built-in
    data set's libraries take long on a busy machine), so that running it
    while driving takes no longer than a frame."""
    if trigger == "the built-in data set":
        import sklearn.datasets
        sklearn.datasets.load_iris()
    elif trigger == "asyncio's handler added and removed":
        import asyncio  # noqa: F401


def running_in_car_contr(gpio, trigger, when="first", swallow=True):
    """A learner's chassis class whose car_contr runs TRIGGERS[trigger] (once
    in its first command, or before each "stop" command, or in "every"
    command), and swallows everything in a stop command with a bare except
    (with `swallow`)."""
    ran = []

    class Chassis(gpio.Mecanum_wheel):
        def car_contr(self, *args):
            stop = args == (0, 0, 0)
            if when == "every" or (when == "stop" and stop) or (when == "first" and not ran):
                ran.append(trigger)
                TRIGGERS[trigger](gpio)
            if not (stop and swallow):
                return super().car_contr(*args)
            try:
                super().car_contr(*args)
            except:  # noqa: E722
                pass

    Chassis.ran = ran
    return Chassis


__all__ = ["FakeTime", "watchdog", "gpio", "fake_time", "board", "calls", "Port", "port",
           "chassis", "frame", "STOP", "ctrl_c_after", "late_interrupts", "lose_a_ctrl_c",
           "as_a_script_has_it", "press_in_the_first_stop", "SIGINT_SET_AGAIN",
           "PYTHONS_HANDLER_AGAIN", "TRIGGERS", "warm_up", "running_in_car_contr",
           "pressing_in_handler_calls", "at_terminal_defaults", "dispositions"]
