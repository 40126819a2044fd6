"""Ctrl-C: every loop that waits ends within a second of a real SIGINT, the
way it should: `delay` swallows the interrupt and returns None, the serial
receive loop returns after closing its port, the others raise
KeyboardInterrupt. Each row runs in its own interpreter, which gets the
signal from outside while it waits."""
import contextlib
import os
import signal
import time

import pytest

from child_runner import ROOT, end_child, limit, read_line, run_child, spawn_child
import vocal_support as vs
from gpio_support import STOP

PRELUDE = """
import os, sys, time
import numpy as np
"""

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

SENSORS_HIGH = "for pin in range(28): GPIO.set_input(pin, 1)\n"

# The window system is started before the wait: on a busy machine that alone
# can take longer than the test waits for the interrupt to be answered.
STARTED = """
import cv2
cv2.imshow("started", np.zeros((10, 10, 3), np.uint8))
cv2.waitKey(1)
"""

HSV = STARTED + """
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

PICTURES = """
import cv2
for i in range(3):
    cv2.imwrite("%03d.png" % i, np.full((40, 60, 3), 80 * i, np.uint8))
os.makedirs("set/a")
cv2.imwrite("set/a/1.jpg", np.zeros((40, 60, 3), np.uint8))
""" + STARTED + """from control import mlearn
"""


@contextlib.contextmanager
def vocal_child(root, mic=False, mp3=False, more=""):
    """vocal with its data root under root (and a paced microphone, a long
    MP3 "long.mp3" in its audio directory)."""
    with contextlib.ExitStack() as stack:
        m = stack.enter_context(vs.Microphone(root)) if mic else None
        if mp3:
            os.makedirs(vs.audio_dir(root), exist_ok=True)
            vs.make_mp3(os.path.join(vs.audio_dir(root), "long.mp3"), seconds=10)
        code = vs.vocal_prelude(root) + "v = vocal.Vocal()\nv.timeTickStr_tts = ''\n" + more
        yield code, vs.vocal_env(root, mic=m)



# (id, set-up: code or a context manager over the root giving (code, env),
#  the waiting call, what it must end with, a check printed after it)
ROWS = [
    ("delay(0) with a window", WINDOW, "b.delay(0)", "return None", "True"),
    ("delay(5000) with a window", WINDOW, "b.delay(5000)", "return None", "True"),
    ("set_hsv", HSV, "p.set_hsv('x')", "KeyboardInterrupt", "p.color == 'red'"),
    ("uart_receive", CHASSIS, "m.uart_receive()", "return None", "not m.ser.is_open"),
    ("xunxian", CHASSIS + SENSORS_HIGH, "m.xunxian(1, 2)", "KeyboardInterrupt", "True"),
    ("beep_s", "from control import gpio\nb = gpio.Beep(2)\n", "b.beep_s(100)",
     "KeyboardInterrupt", "True"),
    ("servo turn", "from control import gpio\ns = gpio.servo(3)\ns.init_servo()\n",
     "s.turn('open', 180, 0.0001)", "KeyboardInterrupt", "True"),
    ("fileio write prompt", "from control import fileio\nos.makedirs('fileio')\n"
     "fileio.main_path = os.getcwd() + '/'\n", "fileio.Common_file('t.txt', 'w')",
     "KeyboardInterrupt", "not os.path.exists('fileio/t.txt')"),
    ("creat_number_img", FONTS, "imagegen.creat_number_img(10 ** 6, 'out')",
     "KeyboardInterrupt", "True"),
    ("viedo_to_photo", PICTURES, "mlearn.viedo_to_photo('%03d.png', 10 ** 9, 'set', 'b')",
     "KeyboardInterrupt", "True"),
    ("picshow", PICTURES, "mlearn.picshow('set', 1)", "KeyboardInterrupt", "True"),
    ("csv_read of an endless input", "from control import mlearn\nd = mlearn.Datasets()\n",
     "d.csv_read('/dev/zero')", "KeyboardInterrupt", "vars(d) == {}"),
    ("my_record", lambda root: vocal_child(root, mic=True), "v.my_record(100, 'long')",
     "KeyboardInterrupt", "True"),
    ("play_music", lambda root: vocal_child(root, mp3=True), "v.play_music('long')",
     "KeyboardInterrupt", "not vocal.pygame.mixer.music.get_busy()"),
    ("play_bufen", lambda root: vocal_child(root, mp3=True), "v.play_bufen('long.mp3', 100)",
     "KeyboardInterrupt", "not vocal.pygame.mixer.music.get_busy()"),
    # On the real chassis with both sensors high, integration loaded before
    # the clock starts (its load takes seconds on a busy machine): the
    # interrupt lands in the case, and the controller's last frame is the stop.
    ("case_line_patrol",
     lambda root: vocal_child(root, more=CHASSIS + SENSORS_HIGH + "import control.integration\n"),
     "control.integration.case_line_patrol(m)", "KeyboardInterrupt",
     "port.frames()[-1:] in ([], [%r])" % STOP),
]


def _rows():
    for r in ROWS:
        if not hasattr(r, "marks"):
            r = pytest.param(*r)
        yield pytest.param(*r.values[1:], marks=r.marks, id=r.values[0])


@pytest.mark.parametrize("setup, call, expected, check", _rows())
def test_ctrl_c_ends_the_wait_within_a_second(setup, call, expected, check, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    with (setup(tmp_path) if callable(setup) else contextlib.nullcontext((setup, None))) as (
            code, env):
        proc = spawn_child(PRELUDE + code + CHILD % (call, check), env=env, cwd=work)
        try:
            ready = read_line(proc, "READY", time.monotonic() + limit(60))
            assert ready == "READY", proc.stderr.read1().decode() if ready is None else ready
            time.sleep(0.6)  # well inside the loop
            assert proc.poll() is None, "the call ended by itself"
            proc.send_signal(signal.SIGINT)
            sent = time.monotonic()
            done = read_line(proc, "DONE", sent + limit(1.0))
            took = time.monotonic() - sent
            assert done is not None, "still waiting 1 s after SIGINT"
            assert done == "DONE " + expected, done
            assert took <= limit(1.0)
            assert read_line(proc, "CHECK", time.monotonic() + limit(10)) == "CHECK True"
            out, err = proc.communicate(timeout=limit(20))
            assert proc.returncode == 0, err.decode()
        finally:
            end_child(proc)


def test_the_patrol_check_runs_with_a_double_press():
    # scripts/ctrl-c-patrol.py (run 100 times over by hand, every core busy)
    # kept working: two runs of two SIGINTs 0 to 2 ms apart during the patrol.
    res = run_child(os.path.join(ROOT, "scripts", "ctrl-c-patrol.py"), 2, "--double", "--idle",
                    "--limit", limit(5), script=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "2 of 2 runs ended" in res.stdout and "two SIGINTs each" in res.stdout


def test_delay_without_a_window_does_not_wait():
    # The library waits on its windows only; with none, neither does delay.
    from control import imaging
    b = imaging.basicImg()
    b.close_windows()
    t0 = time.monotonic()
    b.delay(0)
    b.delay(3000)
    assert time.monotonic() - t0 < 0.5


# A library that clears the KeyboardInterrupt raised while it loads (OpenCV's
# set-up does), or turns it into an ImportError: a Ctrl-C during the import of
# a module that loads it must still end the import.
SWALLOWING_CV2 = """
import os, signal, sys
try:
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(10 ** 6):
        pass
except KeyboardInterrupt:
    %s
# then the real library takes this one's place
sys.path.remove(os.path.dirname(os.path.abspath(__file__)))
del sys.modules["cv2"]
import cv2
"""


@pytest.mark.parametrize("swallow, handler, expected", [
    ("pass", "", "KeyboardInterrupt"),
    ("raise ImportError('numpy.core.multiarray failed to import')", "", "KeyboardInterrupt"),
    # a script's own handler that raises nothing is obeyed: nothing to raise again
    ("pass", "signal.signal(signal.SIGINT, lambda *a: None)\n", "loaded"),
])
def test_ctrl_c_during_a_library_import_is_not_lost(tmp_path, swallow, handler, expected):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "cv2.py").write_text(SWALLOWING_CV2 % swallow)
    code = ("import signal, sys\nsys.path.insert(0, %r)\n" % str(lib) + handler +
            "try:\n    from control import imaging\n    print('loaded')\n"
            "except KeyboardInterrupt as e:\n    print('KeyboardInterrupt', repr(e.__context__))\n"
            "print('handler restored', signal.getsignal(signal.SIGINT) in "
            "(signal.default_int_handler,) or %r != '')\n" % handler)
    res = run_child(code, timeout=120)
    lines = res.stdout.splitlines()
    assert res.returncode == 0 and lines[0].split()[0] == expected, res.stdout + res.stderr
    if "ImportError" in swallow:
        assert "numpy.core.multiarray" in lines[0]
    assert lines[1] == "handler restored True"
