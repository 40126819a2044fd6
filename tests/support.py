"""Helpers for any test, in the test process or in a child interpreter
(the standard library only; NumPy where a helper makes an array)."""
import subprocess
import time


def outcome(call, /, *args, **kwargs):
    """What a call gives, to compare with what another gives: ("ok", its
    value), or the type name and the text of what it raised."""
    try:
        return "ok", call(*args, **kwargs)
    except BaseException as e:  # an interrupt is an outcome too
        return type(e).__name__, str(e)


def flat(bgr, size=(64, 64)):
    """A picture of one colour: BGR colour bgr, size (width, height) as
    OpenCV gives sizes."""
    import numpy as np
    return np.full((size[1], size[0], 3), bgr, np.uint8)


def xdo(*args):
    """Runs xdotool with args (the mouse and keys of a test under Xvfb);
    returns what it printed, split into words (window ids, say)."""
    res = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)
    return res.stdout.split()


def find_window(title, deadline=10.0):
    """The id of the visible window named exactly title, once it is there."""
    end = time.time() + deadline
    while time.time() < end:
        ids = xdo("search", "--onlyvisible", "--name", "^%s$" % title)
        if ids:
            return ids[0]
        time.sleep(0.1)
    raise AssertionError("no window %r" % title)
