"""Ctrl-C: every loop that waits ends within a second of a real SIGINT, the
way it should: `delay` swallows the interrupt and returns None, the serial
receive loop returns after closing its port, the others raise
KeyboardInterrupt. Each row runs in its own interpreter, which gets the
signal from outside while it waits."""
import contextlib
import json
import os
import select
import signal
import subprocess
import time

import pytest

from child_runner import BUILD, ROOT, end_child, limit, read_line, run_child, spawn_child
import vocal_support as vs
from gpio_support import SIGINT_SET_AGAIN, STOP, Port, frame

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


@contextlib.contextmanager
def _ready_child(setup, tmp_path, before, after, *args):
    """A child that runs PRELUDE, `before`, the row's set-up (code, or a
    context manager over the root giving (code, env)) and `after`, with
    `args`, in a work folder of its own; yielded once it has printed READY,
    and ended after."""
    work = tmp_path / "work"
    work.mkdir()
    with (setup(tmp_path) if callable(setup) else contextlib.nullcontext((setup, None))) as (
            prep, env):
        proc = spawn_child(PRELUDE + before + prep + after, *args, env=env, cwd=work)
        try:
            ready = read_line(proc, "READY", time.monotonic() + limit(60))
            assert ready == "READY", proc.stderr.read1().decode() if ready is None else ready
            yield proc
        finally:
            end_child(proc)


def _checked_and_ended_well(proc):
    assert read_line(proc, "CHECK", time.monotonic() + limit(10)) == "CHECK True"
    out, err = proc.communicate(timeout=limit(20))
    assert proc.returncode == 0, err.decode()


@pytest.mark.parametrize("setup, call, expected, check", _rows())
def test_ctrl_c_ends_the_wait_within_a_second(setup, call, expected, check, tmp_path):
    with _ready_child(setup, tmp_path, "", CHILD % (call, check)) as proc:
        time.sleep(0.6)  # well inside the loop
        assert proc.poll() is None, "the call ended by itself"
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        done = read_line(proc, "DONE", sent + limit(1.0))
        took = time.monotonic() - sent
        assert done is not None, "still waiting 1 s after SIGINT"
        assert done == "DONE " + expected, done
        assert took <= limit(1.0)
        _checked_and_ended_well(proc)


# A Ctrl-C that comes while the package is in C just before it pauses (a pin
# write, the mixer's start): the process raises SIGINT from a C call with no
# Python frame between, so only the package can look at it before the pause,
# which lasts ten minutes.
PRESS_IN_C = """
import ctypes, functools, signal
press = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)
"""

MIXER_STARTED = """
vocal.pygame.mixer.init(frequency=16000, size=-16, channels=1, buffer=2000)
vocal.pygame.mixer.init = press
"""

# (id, set-up over the root as in ROWS, the call, a check printed after it)
PRESS_BEFORE_A_WAIT = [
    ("beep_s", "from control import gpio\nb = gpio.Beep(2)\ngpio.GPIO.output = press\n",
     "b.beep_s(600)", "True"),
    # The mixer started by hand: the press comes in its start again, and the
    # music plays when the pause begins.
    ("play_bufen", lambda root: vocal_child(root, mp3=True, more=MIXER_STARTED),
     "v.play_bufen('long.mp3', 600)", "not vocal.pygame.mixer.music.get_busy()"),
]


@pytest.mark.parametrize("setup, call, check", [pytest.param(*r[1:], id=r[0])
                                                for r in PRESS_BEFORE_A_WAIT])
def test_ctrl_c_that_came_before_the_wait_ends_it(setup, call, check, tmp_path):
    with _ready_child(setup, tmp_path, PRESS_IN_C, CHILD % (call, check)) as proc:
        done = read_line(proc, "DONE", time.monotonic() + limit(120))
        assert done == "DONE KeyboardInterrupt", done
        _checked_and_ended_well(proc)


# ---- SIGTERM and SIGHUP while the package drives the robot ------------------------------

# The chassis on a pseudo-terminal this process holds (its name the child's
# first argument): what the child sent is still there once it has ended.
PTY_CHASSIS = """
import signal, types, serial
# As at a terminal, whatever the process that started this one did with them.
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
from control import gpio
from RPi import GPIO
gpio.serial = types.SimpleNamespace(Serial=lambda port, baud: serial.Serial(sys.argv[1], baud))
m = gpio.Mecanum_wheel()
"""

# The first pause of the named module's `time` taken while `when` holds lasts
# ten minutes: whoever signals has all the time it needs. `when` keeps it to
# the pause meant: a signal that comes before it must not stretch the stop's.
LONG_PAUSE = """
import types
_pauses = [600]
{0}.time = types.SimpleNamespace(
    sleep=lambda s: time.sleep(_pauses.pop() if _pauses and ({1}) else s))
"""

PATROL = lambda more: lambda root: vocal_child(  # noqa: E731
    root, more=PTY_CHASSIS + "import control.integration as integration\n" + more)

# Ctrl-C during the line following; a SIGTERM lands in the stop's own write,
# before its bytes go out.
TERM_IN_THE_STOP = PTY_CHASSIS + """
_reads = iter([1, 1])
def _left():
    r = next(_reads, None)
    if r is None:
        os.kill(os.getpid(), signal.SIGINT)
        return 1
    return r
GPIO.set_input(16, _left)
GPIO.set_input(12, 1)
_write = m.ser.write
def _stop_write(data):
    if data == bytes.fromhex(%r):
        os.kill(os.getpid(), signal.SIGTERM)
        sum(range(100))  # where the handler runs
    return _write(data)
m.ser.write = _stop_write
""" % STOP

# A SIGTERM inside the forward drive's write, once its bytes left.
TERM_AFTER_A_WRITE = """
GPIO.set_input(16, 0)
GPIO.set_input(12, 0)
_write = m.ser.write
def _late_write(data):
    n = _write(data)
    if data == bytes.fromhex(%r):
        os.kill(os.getpid(), signal.SIGTERM)
        sum(range(100))  # where the handler runs
    return n
m.ser.write = _late_write
""" % frame(150, 0, 0)

# Two further end signals land in the stop's write before its bytes go out
# (a service manager's TERM, then HUP, then TERM again): the stop is no
# write that hangs, so it still goes out.
TWO_MORE_IN_THE_STOP = SENSORS_HIGH + """
_write = m.ser.write
def _stop_write(data):
    if data == bytes.fromhex(%r):
        os.kill(os.getpid(), signal.SIGHUP)
        sum(range(100))  # where the handler runs
        os.kill(os.getpid(), signal.SIGTERM)
        sum(range(100))
    return _write(data)
m.ser.write = _stop_write
""" % STOP

LINE_FOLLOWER = lambda more: (PTY_CHASSIS + more, "m.xunxian(0, 1)")  # noqa: E731
IN_THE_PATROL = lambda more: (PATROL(more), "integration.case_line_patrol(m)")  # noqa: E731

# (id, set-up as in ROWS, the call, the signal, whether this process sends it
#  once the first frame is out, that frame)
END_ROWS = [
    ("line follower, SIGTERM", PTY_CHASSIS + SENSORS_HIGH, "m.xunxian(0, 1)", signal.SIGTERM,
     True, frame(300, 0, 0)),
    ("line follower, SIGHUP", PTY_CHASSIS + SENSORS_HIGH, "m.xunxian(0, 1)", signal.SIGHUP,
     True, frame(300, 0, 0)),
    ("patrol following the line, SIGTERM", PATROL(SENSORS_HIGH),
     "integration.case_line_patrol(m)", signal.SIGTERM, True, frame(300, 0, 0)),
    ("patrol following the line, SIGHUP", PATROL(SENSORS_HIGH),
     "integration.case_line_patrol(m)", signal.SIGHUP, True, frame(300, 0, 0)),
    ("patrol's forward drive, SIGHUP",
     PATROL("GPIO.set_input(16, 0)\nGPIO.set_input(12, 0)\n" +
            LONG_PAUSE.format("integration", "True")),
     "integration.case_line_patrol(m)", signal.SIGHUP, True, frame(150, 0, 0)),
    # gpio pauses after every frame, the stop's too: the long one follows (10, 0, 0)
    ("car_stop between its two frames, SIGTERM",
     PTY_CHASSIS + LONG_PAUSE.format("gpio", "gpio.old_fb == 10"),
     "m.car_stop()", signal.SIGTERM, True, frame(10, 0, 0)),
    ("SIGTERM inside the stop after a Ctrl-C", TERM_IN_THE_STOP, "m.xunxian(0, 1)",
     signal.SIGTERM, False, frame(300, 0, 0)),
    ("SIGTERM inside the patrol's write, after its bytes left", PATROL(TERM_AFTER_A_WRITE),
     "integration.case_line_patrol(m)", signal.SIGTERM, False, frame(150, 0, 0)),
] + [
    # The line follower alone and inside the patrol, which is another module:
    # one process, one state, the same outcome. The process ends by the first
    # end signal, with the stop sent once.
    (where + ", " + what, *make(more), signal.SIGTERM, True, frame(300, 0, 0))
    for where, make in [("line follower", LINE_FOLLOWER), ("patrol", IN_THE_PATROL)]
    for what, more in [("SIGTERM, then SIGHUP and SIGTERM inside the stop", TWO_MORE_IN_THE_STOP)]
]


def _first_frame(port, deadline):
    data = b""
    while len(data) < 14:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([port.master], [], [], left)[0]:
            return None
        data += os.read(port.master, 14 - len(data))
    return data.hex(" ").upper()


@contextlib.contextmanager
def _driving_child(setup, call, tmp_path):
    """A child process that runs `call` on the pseudo-terminal chassis, set up
    by `setup`; yields it with the port once it is ready and has sent its
    first frame (that frame too). The child ends, and the port closes, after."""
    port = Port()
    try:
        with _ready_child(setup, tmp_path, "import signal\n",
                          "\nprint('READY', flush=True)\n%s\nprint('RETURNED')\n" % call,
                          port.path) as proc:
            yield proc, port, _first_frame(port, time.monotonic() + limit(30))
    finally:
        port.close()


@pytest.mark.parametrize("setup, call, sig, send, first",
                         [pytest.param(*r[1:], id=r[0]) for r in END_ROWS])
def test_sigterm_or_sighup_while_driving_sends_the_stop_then_ends_the_process(
        setup, call, sig, send, first, tmp_path):
    with _driving_child(setup, call, tmp_path) as (proc, port, sent):
        if send:
            proc.send_signal(sig)
        out, err = proc.communicate(timeout=limit(20))
        # Ended by the signal itself, as without the package, the stop last.
        assert proc.returncode == -sig, (out + err).decode()
        assert [sent] + port.frames() == [first, STOP]


# A subclass whose car_contr wraps the parent's in a bare except, as learners
# write them: it swallows the SystemExit of FIRST, which this process sends
# itself once the first frame is out. The third read of the left sensor after
# it sends FURTHER; a line follower still driving long after that gives up.
SWALLOWED = """
_seen = {"first": False, "reads": 0}
class _Mine(gpio.Mecanum_wheel):
    def car_contr(self, *a):
        try:
            super().car_contr(*a)
            if not _seen["first"]:
                _seen["first"] = True
                os.kill(os.getpid(), FIRST)
                sum(range(100))  # where the handler runs
        except:
            print("SWALLOWED", flush=True)
m = _Mine()
def _left():
    if _seen["first"]:
        _seen["reads"] += 1
        if _seen["reads"] == 3:
            os.kill(os.getpid(), FURTHER)
            sum(range(100))
        elif _seen["reads"] > 200:
            os._exit(3)  # still driving
    return 1
GPIO.set_input(16, _left)
GPIO.set_input(12, 1)
"""


def _swallowed(first, further):
    return SWALLOWED.replace("FURTHER", "signal." + further.name).replace(
        "FIRST", "signal." + first.name)


# The stop's write hangs for good (a port that takes no more bytes).
HANGS = SENSORS_HIGH + """
_write = m.ser.write
def _hanging_write(data):
    if data == bytes.fromhex(%r):
        print("HANGING", flush=True)
        while True:
            time.sleep(0.01)
    return _write(data)
m.ser.write = _hanging_write
""" % STOP

# (id, set-up as in ROWS, the call, the signal that ends the process (the
#  first), the frames sent, whether the stop hangs: then this process sends
#  the signal, and again while the stop hangs)
FURTHER_ROWS = [
    ("line follower, SIGTERM swallowed, SIGTERM",
     PTY_CHASSIS + _swallowed(signal.SIGTERM, signal.SIGTERM), "m.xunxian(0, 1)",
     signal.SIGTERM, [frame(300, 0, 0), STOP], False),
    ("line follower, SIGTERM swallowed, SIGHUP",
     PTY_CHASSIS + _swallowed(signal.SIGTERM, signal.SIGHUP), "m.xunxian(0, 1)",
     signal.SIGTERM, [frame(300, 0, 0), STOP], False),
    ("line follower, SIGHUP swallowed, SIGTERM",
     PTY_CHASSIS + _swallowed(signal.SIGHUP, signal.SIGTERM), "m.xunxian(0, 1)",
     signal.SIGHUP, [frame(300, 0, 0), STOP], False),
    ("patrol, SIGTERM swallowed, SIGHUP", PATROL(_swallowed(signal.SIGTERM, signal.SIGHUP)),
     "integration.case_line_patrol(m)", signal.SIGTERM, [frame(300, 0, 0), STOP], False),
    ("a stop that hangs, SIGTERM again", PTY_CHASSIS + HANGS, "m.xunxian(0, 1)",
     signal.SIGTERM, [frame(300, 0, 0)], True),
]


@pytest.mark.parametrize("setup, call, sig, frames, hangs",
                         [pytest.param(*r[1:], id=r[0]) for r in FURTHER_ROWS])
def test_a_further_sigterm_or_sighup_ends_the_process(setup, call, sig, frames, hangs,
                                                      tmp_path):
    with _driving_child(setup, call, tmp_path) as (proc, port, sent):
        if hangs:
            proc.send_signal(sig)
            assert read_line(proc, "HANGING", time.monotonic() + limit(30)) == "HANGING"
            # Counted, not timed: signals one at a time until it ends.
            for _ in range(20):
                proc.send_signal(sig)
                try:
                    proc.wait(timeout=0.5)
                    break
                except subprocess.TimeoutExpired:
                    pass
        out, err = proc.communicate(timeout=limit(20))
        # Ended at the further signal, by the first, the stop sent first where it could be.
        assert proc.returncode == -sig, (out + err).decode()
        assert [sent] + port.frames() == frames
        if not hangs:
            assert b"SWALLOWED" in out and b"RETURNED" not in out


INT, TERM, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP


def test_a_signal_handled_once_the_stop_is_out_is_no_further_one():
    # SIGTERM ends the drive; SIGHUP arrives at the stop's very end and is
    # handled at the check after it: the drive is over, so the process ends
    # by the first, with the stop sent once.
    code = ("import os, signal, sys\nsys.path.insert(0, %r)\nimport ctl_probe\n"
            "signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
            "signal.signal(signal.SIGHUP, signal.SIG_DFL)\n"
            "def drive():\n"
            "    os.kill(os.getpid(), signal.SIGTERM)\n"
            "    sum(range(100))  # where the handler runs\n"
            "ctl_probe.drive(drive, lambda: print('STOP', flush=True), signal.SIGHUP)\n"
            "print('RETURNED')\n" % os.path.join(BUILD, "testext"))
    res = run_child(code, timeout=120)
    assert res.returncode == -TERM, res.stdout + res.stderr
    assert res.stdout.split() == ["STOP"]


# A stop that hangs is given up at the third Ctrl-C, SIGTERM or SIGHUP in
# all, the one that ended the drive included, once it has been going out for
# a second. In the patrol a Ctrl-C that gives up the line follower's stop
# reaches the patrol's own stop, which hangs as well: the same count and the
# same clock give it up at the next press.
def _given_up_at_the_third(where, sigs, tmp_path, more=""):
    setup, call = where(more + HANGS)
    with _driving_child(setup, call, tmp_path) as (proc, port, sent):
        proc.send_signal(sigs[0])
        assert read_line(proc, "HANGING", time.monotonic() + limit(30)) == "HANGING"
        proc.send_signal(sigs[1])
        time.sleep(1.2)  # no less: the stop has been going out for a second
        assert proc.poll() is None  # two are not enough
        proc.send_signal(sigs[2])
        if where is IN_THE_PATROL and sigs[2] == INT:
            try:
                proc.wait(timeout=1)
            except subprocess.TimeoutExpired:
                proc.send_signal(INT)
        out, err = proc.communicate(timeout=limit(20))
        # By the first end signal, else as an uncaught KeyboardInterrupt ends Python.
        ends = [s for s in sigs if s != INT] + [INT]
        assert proc.returncode == -ends[0], (out + err).decode()
        return [sent] + port.frames()


@pytest.mark.parametrize("where", [LINE_FOLLOWER, IN_THE_PATROL], ids=["line follower", "patrol"])
@pytest.mark.parametrize("sigs", [(TERM, TERM, TERM), (INT, INT, INT), (INT, TERM, INT),
                                  (TERM, INT, HUP)],
                         ids=lambda sigs: ", ".join(s.name for s in sigs))
def test_a_hanging_stop_is_given_up_at_the_third_press_or_signal(where, sigs, tmp_path):
    assert _given_up_at_the_third(where, sigs, tmp_path) == [frame(300, 0, 0)]


CAR_STOP = lambda more: (PTY_CHASSIS + more, "m.car_stop()")  # noqa: E731

# The chassis runs what sets SIGINT's handler again before its first frame,
# its libraries loaded before the first frame is waited for.
SETS_IT_AGAIN = """
from gpio_support import running_in_car_contr, warm_up
warm_up(%r)
m = running_in_car_contr(gpio, %r, swallow=False)()
"""

# The same count, whatever set SIGINT's handler again while the call drove.
@pytest.mark.parametrize("where, sigs, first", [
    (LINE_FOLLOWER, (INT, INT, INT), frame(300, 0, 0)),
    (CAR_STOP, (HUP, INT, TERM), frame(10, 0, 0)),
    (IN_THE_PATROL, (INT, INT, INT), frame(300, 0, 0)),
], ids=["line follower", "car_stop", "patrol"])
@pytest.mark.parametrize("trigger", list(SIGINT_SET_AGAIN))
def test_a_hanging_stop_is_given_up_whatever_set_the_handler_again(where, sigs, first, trigger,
                                                                   tmp_path):
    more = SETS_IT_AGAIN % (trigger, trigger)
    assert _given_up_at_the_third(where, sigs, tmp_path, more) == [first]


# A child forked while the robot drives (multiprocessing, started from the
# learner's car_contr) starts as Python starts one: its worker, which
# swallows everything, ends at the first SIGTERM, and writes nothing.
FORKS = PTY_CHASSIS + """
import json, multiprocessing
_ctx = multiprocessing.get_context("fork")
def _worker(q):
    q.put([signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)] ==
          [signal.default_int_handler, signal.SIG_DFL, signal.SIG_DFL])
    while True:
        try:
            time.sleep(0.01)
        except:
            pass
class _Forks(gpio.Mecanum_wheel):
    def car_contr(self, *a):
        if not _started:
            q = _ctx.Queue()
            p = _ctx.Process(target=_worker, args=(q,))
            p.start()
            _started.append((p, q))
        return super().car_contr(*a)
_started = []
m = _Forks()
m.car_stop()
p, q = _started[0]
print(json.dumps(q.get(timeout=60)))
p.terminate()
p.join(%s)
print(json.dumps(p.exitcode))
if p.exitcode is None:
    p.kill()
"""


def test_a_child_forked_while_driving_starts_as_python_starts_one():
    port = Port()
    try:
        res = run_child(PRELUDE + FORKS % limit(20), port.path, timeout=180)
        assert res.returncode == 0, res.stdout + res.stderr
        assert res.stdout.split()[-2:] == ["true", str(-signal.SIGTERM)], res.stdout + res.stderr
        assert port.frames() == [frame(10, 0, 0), STOP]
    finally:
        port.close()


# A library's own C handler in front of Python's (faulthandler's stands for
# one) stays through what the package does with SIGINT: a press still runs
# it, and raises KeyboardInterrupt.
C_HANDLER = """
import faulthandler, signal, tempfile
%s
_dump = tempfile.TemporaryFile("w+")
faulthandler.register(signal.SIGINT, file=_dump, chain=True)
%s
try:
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(10 ** 6):
        pass
    print("not raised")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
_dump.seek(0)
print("dumped", bool(_dump.read()))
"""


@pytest.mark.parametrize("setup, what", [(CHASSIS, "m.car_stop()"),
                                         ("", "from control import imaging")],
                         ids=["a drive", "a first import"])
def test_a_librarys_c_handler_stays(setup, what):
    res = run_child(PRELUDE + C_HANDLER % (setup, what), timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.splitlines()[-2:] == ["KeyboardInterrupt", "dumped True"], res.stdout


# A script's own disposition, and a call outside the main thread: left alone,
# and the dispositions are what they were once the call is over. The line
# follower reads its left sensor through `_left`, which signals this process
# at its second read and takes the robot off the line at its fourth.
LEFT_ALONE = PTY_CHASSIS + """
import json, threading
_seen, _n = [], [0]
_mine = lambda *a: (_ for _ in ()).throw(RuntimeError('mine'))
def _name(h):
    if h is _mine:
        return "mine"
    return {signal.SIG_DFL: "default", signal.SIG_IGN: "ignored"}.get(h, "taken")
def _left():
    _n[0] += 1
    if _n[0] == 2:
        _seen.append([_name(signal.getsignal(s)) for s in (signal.SIGTERM, signal.SIGHUP)])
        os.kill(os.getpid(), %s)
    return 1 if _n[0] < 4 else 0
GPIO.set_input(16, _left)
GPIO.set_input(12, lambda: 1 if _n[0] < 4 else 0)
%s
_before = [signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)]
def _call():
    try:
        m.xunxian(0, 1)
        _seen.append("returned")
    except BaseException as e:
        _seen.append(repr(e))
%s
print(json.dumps([_seen, [signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)] == _before]))
sys.stdout.flush()
# The system's disposition is back too: a SIGTERM now ends the process.
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(10)
"""

# (the signal sent at the second read, the script's own set-up, whether the
#  call runs in a thread of its own, what SIGTERM and SIGHUP are during the
#  call, how the call ends, the exit status after a SIGTERM at the end)
@pytest.mark.parametrize("sig, script, thread, during, outcome, status", [
    ("0", "", False, ["taken", "taken"], "returned", -signal.SIGTERM),
    ("signal.SIGTERM", "signal.signal(signal.SIGTERM, _mine)", False, ["mine", "taken"],
     "RuntimeError('mine')", 1),
    ("signal.SIGHUP", "signal.signal(signal.SIGHUP, signal.SIG_IGN)", False,
     ["taken", "ignored"], "returned", -signal.SIGTERM),
    ("0", "", True, ["default", "default"], "returned", -signal.SIGTERM),
], ids=["defaults", "the script's handler", "an ignored signal", "another thread"])
def test_dispositions_not_the_default_are_left_alone(sig, script, thread, during, outcome,
                                                     status):
    port = Port()
    call = ("_t = threading.Thread(target=_call)\n_t.start()\n_t.join()" if thread else "_call()")
    try:
        proc = spawn_child(PRELUDE + LEFT_ALONE % (sig, script, call), port.path)
        try:
            out, err = proc.communicate(timeout=limit(60))
        finally:
            end_child(proc)
        seen, same = json.loads(out.decode().splitlines()[-1])
        assert seen == [during, outcome] and same, (out + err).decode()
        assert proc.returncode == status, err.decode()
        assert port.frames() == [frame(300, 0, 0), STOP]
    finally:
        port.close()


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
