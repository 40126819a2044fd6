"""Ctrl-C gets through every loop of the package that waits: a real SIGINT
ends the call within a second, the way its module says (the call returns, or
KeyboardInterrupt reaches the script).

Each row of LOOPS is one loop: set-up code, the call that waits, and the
outcome. A module with a loop of its own adds a row."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import child_env

TESTS = os.path.dirname(os.path.abspath(__file__))

WINDOW = """
import numpy as np
from control import imaging
b = imaging.basicImg()
b.show_image("w", np.zeros((40, 40, 3), np.uint8))
"""

CHASSIS = """
from gpio_support import Port
from control import gpio
from RPi import GPIO
port = Port()
gpio.serial = port.module()
m = gpio.Mecanum_wheel()
"""

IMG = """
import shutil, tempfile, numpy as np, cv2
from control import perception
model = tempfile.mkdtemp() + "/"
shutil.copy("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml", model + "face_0.xml")
perception.model_path = model
i = perception.Img()
i.img = np.zeros((40, 40, 3), np.uint8)
i.color_detect_init("red")
"""

# (name, set-up, the call that waits, outcome)
LOOPS = [
    ("delay(0) with a window", WINDOW, "b.delay(0)", "returns"),
    ("delay(5000) with a window", WINDOW, "b.delay(5000)", "returns"),
    ("set_hsv key wait", IMG, "i.set_hsv('red')", "KeyboardInterrupt"),
    ("uart_receive", CHASSIS, "m.uart_receive()", "returns"),
    ("xunxian", CHASSIS + "GPIO.set_input(16, 1)\nGPIO.set_input(12, 1)\n",
     "m.xunxian(0, 1)", "KeyboardInterrupt"),
]

HARNESS = """
import sys, time
sys.path.insert(0, {tests!r})
{setup}
print("ready", flush=True)
t0 = time.monotonic()
try:
    {call}
    outcome = "returns"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print(outcome, time.monotonic() - t0, flush=True)
"""

RUNNING = 0.5   # how long the loop runs before the interrupt
WITHIN = 1.0


def interrupt(setup, call):
    """Runs the call in a fresh interpreter, interrupts it once it has waited
    a while; gives the outcome, its running time, and the seconds the call
    took to end after the signal."""
    code = HARNESS.format(tests=TESTS, setup=setup, call=call)
    p = subprocess.Popen([sys.executable, "-c", code], env=child_env(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "ready\n", p.communicate(timeout=30)[1]
        time.sleep(RUNNING)
        p.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ready, _, _ = select.select([p.stdout], [], [], 10)
        line = p.stdout.readline() if ready else ""
        after = time.monotonic() - sent
        out, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    outcome, ran = line.split()
    return outcome, float(ran), after


@pytest.mark.parametrize("name, setup, call, outcome", LOOPS, ids=[r[0] for r in LOOPS])
def test_ctrl_c_ends_the_loop(name, setup, call, outcome):
    got, ran, after = interrupt(setup, call)
    assert got == outcome
    assert ran >= RUNNING * 0.8   # it was still waiting when the signal came
    assert after < WITHIN


def test_delay_without_a_window_does_not_wait():
    # The library waits on its windows only; with none, neither does delay.
    from control import imaging
    b = imaging.basicImg()
    b.close_windows()
    t0 = time.monotonic()
    b.delay(0)
    b.delay(3000)
    assert time.monotonic() - t0 < 0.5
