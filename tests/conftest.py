import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import child_runner
from child_runner import BUILD_PATHS, child_env, run_child

# The built package goes first: the source folder control/ (on the path as the
# working directory under `python -m pytest`) must not shadow it.
for p in reversed(BUILD_PATHS):
    while p in sys.path:
        sys.path.remove(p)
    sys.path.insert(0, p)

# Fixtures shared by several test files.
pytest_plugins = ["gpio_support", "perception_support"]

# A shell without job control (a script, nohup, some CI runners) starts a
# background job with SIGINT ignored, and an ignored signal stays ignored
# through exec: no child of the tests would see a Ctrl-C. This process, the
# controller and every worker alike, takes Python's own handler back, and
# so its children start with the default disposition.
SIGINT_WAS_IGNORED = signal.getsignal(signal.SIGINT) == signal.SIG_IGN
if SIGINT_WAS_IGNORED:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_sessionstart(session):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if SIGINT_WAS_IGNORED and reporter and not os.environ.get("PYTEST_XDIST_WORKER"):
        reporter.write_line("SIGINT was ignored when the tests started (a background job?): "
                            "taken back, so Ctrl-C now stops them and reaches their children")


# Looked up before any fork: a child only calls it.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _dies_with_parent():
    """A child's preexec: it gets SIGTERM when this process ends, even by a
    crash or a SIGKILL, so that no server is left behind."""
    parent = os.getpid()

    def preexec():
        # PR_SET_PDEATHSIG; a parent already gone would never send it.
        if _prctl(1, signal.SIGTERM, 0, 0, 0) or os.getppid() != parent:
            os._exit(1)

    return preexec


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    # -n auto: one worker per core this process may run on (taskset, a
    # cpuset), not per core of the machine.
    if not os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return len(os.sched_getaffinity(0))


def pytest_configure(config):
    # The windows open in the display the tests make (xvfb-run's, a worker's
    # own), where xdotool finds them, whatever the terminal says: the README
    # has learners export QT_QPA_PLATFORM=offscreen and QT_LOGGING_RULES in
    # the terminal that later runs the tests.
    if os.environ.get("DISPLAY"):
        os.environ["QT_QPA_PLATFORM"] = "xcb"
        os.environ.pop("QT_LOGGING_RULES", None)
    # Without a desktop session (a login shell, CI) Qt makes its runtime
    # folder in the temp folder and leaves it there: the run gives it one of
    # its own, removed at the end.
    if not os.environ.get("PYTEST_XDIST_WORKER") and not os.environ.get("XDG_RUNTIME_DIR"):
        config._ctl_runtime = os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="ctl-runtime-")
    # Importing control.fileio makes its data directory when it is missing
    # (look, then make): parallel workers collecting at once would race on a
    # fresh machine, so the controller makes it before they start.
    if getattr(config.option, "numprocesses", None) and not os.environ.get("PYTEST_XDIST_WORKER"):
        try:
            os.makedirs("/home/pi/class/fileio/", exist_ok=True)
        except OSError:
            pass
    # Tests run in parallel workers: each gets an X display of its own, so that
    # one test's windows and xdotool's searches and clicks never meet another's.
    if os.environ.get("PYTEST_XDIST_WORKER") and os.environ.get("DISPLAY"):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=_dies_with_parent())
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        config._ctl_xvfb = xvfb
        os.environ["DISPLAY"] = ":" + number
        os.environ.pop("XAUTHORITY", None)


def pytest_unconfigure(config):
    xvfb = getattr(config, "_ctl_xvfb", None)
    if xvfb:
        xvfb.terminate()
        xvfb.wait()
    runtime = getattr(config, "_ctl_runtime", None)
    if runtime:
        shutil.rmtree(runtime, ignore_errors=True)


def pytest_runtest_setup(item):
    child_runner.clear()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A failure shows the code and command of the children the test started
    # (the test's own message gives their status and output).
    rep = (yield).get_result()
    if rep.failed and call.when == "call" and child_runner.STARTED:
        rep.sections.append(("children", child_runner.report()))


@pytest.fixture
def run_py():
    """Runs code in a fresh interpreter (import-time work), returns the result."""

    def run(code, cwd=None, env=None, timeout=60, check=True):
        return run_child(code, cwd=cwd, env=child_env(env), timeout=timeout, check=check)

    return run


def frame_pattern(i, size=(640, 480)):
    """A frame that tells its number: a flat grey level plus a bright box at x = i."""
    w, h = size
    img = np.full((h, w, 3), (i * 7) % 200, np.uint8)
    img[10:30, 10 + i:20 + i] = (0, 0, 255)
    return img


@pytest.fixture
def image_sequence(tmp_path):
    """Writes n lossless frames and returns the capture source naming them."""
    import cv2

    def make(n=5, size=(640, 480), frames=None):
        d = tmp_path / "seq"
        d.mkdir(exist_ok=True)
        frames = frames if frames is not None else [frame_pattern(i, size) for i in range(n)]
        for i, f in enumerate(frames):
            assert cv2.imwrite(str(d / ("%03d.png" % i)), f)
        return str(d / "%03d.png"), frames

    return make


@pytest.fixture
def capture(capsys):
    """Returns the lines printed so far."""

    def lines():
        return capsys.readouterr().out.splitlines()

    return lines
