"""Ctrl-C during the line-patrol case, many times over, with every core busy.

Each run starts a fresh interpreter with integration loaded, the real gpio
chassis on a pseudo-terminal, the board stand-in with both line sensors on
the line, and vocal on its stand-ins. The case starts; at a random moment a
helper thread takes both sensors off the line (so the case may be in the
line following, the forward drive or the two-second wait), and at another
random moment before the wait is over the run gets a real SIGINT; with
--double a second one follows 0 to 2 ms later, as from a wrapper or an IDE
that forwards the terminal's Ctrl-C. Each run must end with
KeyboardInterrupt within the limit, and the last frame the controller
received must be the stop (or no frame at all).

    PYTHONPATH=build/python:build/standins SDL_AUDIODRIVER=dummy \\
        /usr/bin/python3 scripts/ctrl-c-patrol.py [runs] [--double] [--limit 0.5] [--idle]

One busy loop per core runs during the check unless --idle is given. Exits
non-zero when a run fails.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
sys.path.insert(0, TESTS)

import vocal_support as vs  # noqa: E402
from child_runner import end_child, limit, read_line, spawn_child  # noqa: E402
from gpio_support import STOP  # noqa: E402

CHILD = r"""
import signal, sys, threading, time
# As at a terminal, whatever the shell that started this script did with it.
signal.signal(signal.SIGINT, signal.default_int_handler)
from gpio_support import Port
from RPi import GPIO
from control import gpio
import control.integration as integration
port = Port()
gpio.serial = port.module()
m = gpio.Mecanum_wheel()
GPIO.set_input(16, 1)
GPIO.set_input(12, 1)

started = time.monotonic()

def off_the_line():
    time.sleep(%(off_after)r)
    GPIO.set_input(16, 0)
    GPIO.set_input(12, 0)

threading.Thread(target=off_the_line, daemon=True).start()


def describe(e):
    if isinstance(e, KeyboardInterrupt):
        return "KeyboardInterrupt"
    import traceback
    return "%%s %%s" %% (type(e).__name__, "".join(traceback.format_exception(e)).replace(chr(10), " / "))


print("READY", started, flush=True)
outcome = None
try:
    try:
        integration.case_line_patrol(m)
        outcome = "returned"
    except BaseException as e:
        outcome = describe(e)
    # A later press is the harness's, not the case's.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
except KeyboardInterrupt as late:
    # A later press that landed in the handler above: the case ended with
    # what that handler was handling.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if outcome is None:
        outcome = describe(late.__context__) if late.__context__ is not None else "returned"
print("DONE", outcome, flush=True)
print("FRAMES", "|".join(port.frames()), flush=True)
"""


def one_run(root, max_took, double):
    off_after = random.uniform(0.0, 1.5)
    code = vs.vocal_prelude(root) + CHILD % {"off_after": off_after}
    proc = spawn_child(code, env=vs.vocal_env(root), cwd=root, stdin=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    try:
        ready = read_line(proc, "READY", time.monotonic() + limit(120))
        if ready is None:
            return "no READY", None
        # Any moment from the start of the call to the end of the wait, on the
        # child's clock (the system's monotonic one), however late READY was read.
        at = float(ready.split()[1]) + random.uniform(0.0, off_after + 1.9)
        time.sleep(max(0.0, at - time.monotonic()))
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        if double:
            gap = random.uniform(0.0, 0.002)
            while time.monotonic() - sent < gap:
                pass
            proc.send_signal(signal.SIGINT)
        done = read_line(proc, "DONE", sent + limit(10))
        took = time.monotonic() - sent
        if done is None:
            return "still running %.0f s after SIGINT" % limit(10), took
        if done != "DONE KeyboardInterrupt":
            return done, took
        frames = read_line(proc, "FRAMES", time.monotonic() + limit(20))
        sent_frames = frames.split(" ", 1)[1].split("|") if frames and " " in frames else []
        sent_frames = [f for f in sent_frames if f]
        if sent_frames and sent_frames[-1] != STOP:
            return "last frame %s, not the stop" % sent_frames[-1], took
        if took > max_took:
            return "ended %.3f s after SIGINT" % took, took
        return None, took
    finally:
        end_child(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runs", type=int, nargs="?", default=100)
    ap.add_argument("--double", action="store_true",
                    help="a second SIGINT 0 to 2 ms after the first")
    ap.add_argument("--limit", type=float, default=0.5)
    ap.add_argument("--idle", action="store_true", help="no busy loops")
    args = ap.parse_args()
    # Ended from outside: the busy loops go too.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(2))
    busy = [] if args.idle else [
        subprocess.Popen([sys.executable, "-c", "while True: pass"])
        for _ in range(os.cpu_count() or 1)]
    failures = []
    worst = 0.0
    try:
        for i in range(args.runs):
            with tempfile.TemporaryDirectory() as root:
                fault, took = one_run(root, args.limit, args.double)
            worst = max(worst, took or 0.0)
            status = "ok" if fault is None else "FAIL: " + fault
            print("%3d  %s  (%.3f s)" % (i + 1, status, took or 0.0), flush=True)
            if fault is not None:
                failures.append((i + 1, fault))
    finally:
        for b in busy:
            b.kill()
            b.wait()
    print("%d of %d runs ended within %.2f s with the stop frame; slowest %.3f s; "
          "%d busy loops; %s" % (args.runs - len(failures), args.runs, args.limit, worst,
                                 len(busy), "two SIGINTs each" if args.double else "one SIGINT each"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
