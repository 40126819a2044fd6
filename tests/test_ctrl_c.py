"""Ctrl-C: every loop that waits ends within a second of a real SIGINT, the
way it should: `delay` swallows the interrupt and returns None, the serial
receive loop returns after closing its port, the others raise
KeyboardInterrupt. Each row runs in its own interpreter, which gets the
signal from outside while it waits."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import child_env

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import os, sys, time
sys.path.insert(0, %r)
import numpy as np
""" % TESTS

CHILD = """
print("READY", flush=True)
try:
    result = %s
    outcome = "return %%r" %% (result,)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print("DONE", outcome, flush=True)
print("CHECK", %s, flush=True)
"""

WINDOW = """
from control import imaging
b = imaging.basicImg()
b.show_image("w", np.zeros((60, 80, 3), np.uint8))
b.delay(100)
"""

CHASSIS = """
from control import gpio
from gpio_support import Port
from RPi import GPIO
port = Port()
gpio.serial = port.module()
m = gpio.Mecanum_wheel()
"""

HSV = """
from control import perception
p = perception.Img()
p.img = np.zeros((20, 20, 3), np.uint8)
p.color_detect_init("red")
"""

FONTS = """
import glob, shutil
os.makedirs("../class/fonts", exist_ok=True)
for i, f in enumerate(sorted(glob.glob("/usr/share/fonts/truetype/dejavu/*.ttf"))[:5]):
    shutil.copy(f, "../class/fonts/%d.ttf" % (i + 1))
os.makedirs("out")
from control import imagegen
"""

MEND = "mend in the reliability branch: OpenCV's wait ignores signals while a window is open"

# (id, set-up, the waiting call, what it must end with, a check printed after it)
ROWS = [
    pytest.param("delay(0) with a window", WINDOW, "b.delay(0)", "return None", "True",
                 marks=pytest.mark.xfail(strict=True, reason=MEND)),
    pytest.param("delay(5000) with a window", WINDOW, "b.delay(5000)", "return None", "True",
                 marks=pytest.mark.xfail(strict=True, reason=MEND)),
    ("set_hsv", HSV, "p.set_hsv('x')", "KeyboardInterrupt", "p.color == 'red'"),
    ("uart_receive", CHASSIS, "m.uart_receive()", "return None", "not m.ser.is_open"),
    ("xunxian", CHASSIS + "for pin in range(28): GPIO.set_input(pin, 1)\n",
     "m.xunxian(1, 2)", "KeyboardInterrupt", "port.frames()[-1] == '55 0E 01 01 00 00 00 00 00 00 00 00 01 66'"),
    ("beep_s", "from control import gpio\nb = gpio.Beep(2)\n", "b.beep_s(100)",
     "KeyboardInterrupt", "True"),
    ("servo turn", "from control import gpio\ns = gpio.servo(3)\ns.init_servo()\n",
     "s.turn('open', 180, 0.0001)", "KeyboardInterrupt", "True"),
    ("fileio write prompt", "from control import fileio\nos.makedirs('fileio')\n"
     "fileio.main_path = os.getcwd() + '/'\n", "fileio.Common_file('t.txt', 'w')",
     "KeyboardInterrupt", "not os.path.exists('fileio/t.txt')"),
    ("creat_number_img", FONTS, "imagegen.creat_number_img(10 ** 6, 'out')",
     "KeyboardInterrupt", "True"),
]


def _line(proc, marker, deadline):
    """The child's next line holding `marker`, from the marker on (what the
    module prints comes before), or None when the deadline passes."""
    buf = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return None
        ch = os.read(proc.stdout.fileno(), 1)
        if ch in (b"\n", b""):
            text = buf.decode("utf-8", "replace")
            if marker in text:
                return text[text.index(marker):]
            if not ch:
                return None
            buf = b""
        else:
            buf += ch


def _rows():
    for r in ROWS:
        if isinstance(r, tuple) and not hasattr(r, "marks"):
            r = pytest.param(*r)
        yield pytest.param(*r.values[1:], marks=r.marks, id=r.values[0])


@pytest.mark.parametrize("setup, call, expected, check", _rows())
def test_ctrl_c_ends_the_wait_within_a_second(setup, call, expected, check, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    code = PRELUDE + setup + CHILD % (call, check)
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=str(work), env=child_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready = _line(proc, "READY", time.monotonic() + 60)
        assert ready == "READY", proc.stderr.read1().decode() if ready is None else ready
        time.sleep(0.6)  # well inside the loop
        assert proc.poll() is None, "the call ended by itself"
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        done = _line(proc, "DONE", sent + 1.0)
        took = time.monotonic() - sent
        assert done is not None, "still waiting 1 s after SIGINT"
        assert done == "DONE " + expected, done
        assert took <= 1.0
        assert _line(proc, "CHECK", time.monotonic() + 10) == "CHECK True"
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
