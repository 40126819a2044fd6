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


def press_in_the_first_stop(chassis, stop):
    """The chassis's first write of the stop frame (hex text `stop`) takes a
    real Ctrl-C before its bytes leave. Returns the list of writes pressed."""
    real_write = chassis.ser.write
    pressed = []

    def write(data):
        if bytes(data).hex(" ").upper() == stop and not pressed:
            pressed.append(data)
            ctrl_c_here()
        return real_write(data)

    chassis.ser.write = write
    return pressed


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


# What a script may run while a call drives that sets SIGINT's handler again
# through signal.signal (the package's import watch does, around each import).
SIGINT_SET_AGAIN = {
    "a first import of a package module": _first_import,
    "gpio reloaded": _gpio_reloaded,
    "the same handler set again": _set_again,
    "the built-in data set": _built_in_data,
}


__all__ = ["FakeTime", "watchdog", "gpio", "fake_time", "board", "calls", "Port", "port",
           "chassis", "frame", "STOP", "ctrl_c_after", "late_interrupts", "lose_a_ctrl_c",
           "as_a_script_has_it", "press_in_the_first_stop", "SIGINT_SET_AGAIN"]
