"""Child interpreters on the build under test: where the build is, how time
limits stretch, a child's environment and module path, the one way to run
a child and the one way to start a child that is signalled while it runs,
and what a failed test shows of the children it started.

Light on purpose (the standard library only): the support modules run as
scripts, and the fuzzer's workers, use it too."""
import os
import select
import signal
import subprocess
import sys
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
# The build folder under test: build/ unless CTL_BUILD names another (the
# sanitizer build, say).
BUILD = os.path.abspath(os.path.join(ROOT, os.environ.get("CTL_BUILD", "build")))
BUILD_PATHS = [os.path.join(BUILD, "python"), os.path.join(BUILD, "standins")]
# A child's module path: the build, then tests/ for the support modules and
# the reference forms, behind the package so that nothing there shadows it.
CHILD_PATH = os.pathsep.join(BUILD_PATHS + [TESTS])

# Time limits stretch by this factor where everything runs slower, as under
# user-mode emulation (5 to 15 times slower): child timeouts and upper bounds
# on elapsed time; lower bounds stay as they are.
TIME_SCALE = float(os.environ.get("CTL_TIME_SCALE", "1"))


def limit(seconds):
    return seconds * TIME_SCALE


def child_env(extra=None, settings=None):
    """This environment for a child on the build: CHILD_PATH, UTF-8
    output, SDL's dummy audio driver unless another is set, no working
    directory in front of the path; then `extra`. With `settings` (a folder),
    none of this machine's vocal settings: every CONTROL_VOCAL_ and
    CONTROL_AIP_ variable goes and the settings file named lies there but
    does not exist."""
    env = dict(os.environ)
    if settings is not None:
        for k in [k for k in env if k.startswith(("CONTROL_VOCAL_", "CONTROL_AIP_"))]:
            del env[k]
        env["CONTROL_VOCAL_SETTINGS"] = os.path.join(str(settings), "no-settings")
    env["PYTHONPATH"] = CHILD_PATH
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    env["PYTHONIOENCODING"] = "utf-8"
    # Nor in a child: no working directory in front of the path.
    env["PYTHONSAFEPATH"] = "1"
    if extra:
        env.update(extra)
    return env


def run_child(code, *args, script=False, env=None, cwd=None, timeout=60, check=False, text=True,
              **run):
    """Runs source `code` (with script=True, the script file `code`) with
    `args` in a fresh interpreter, the one this process runs on (under
    emulation, a wrapper), and returns the CompletedProcess with both output
    streams, as UTF-8 text unless text=False. `env`: the whole environment,
    child_env() by default. `timeout` in seconds, stretched by limit();
    check=True fails on a non-zero status, showing the child as describe()
    does. Further keyword arguments (stdin, input) go to subprocess.run."""
    cmd = _command(code, args, script)
    child = _started(cmd, code, script, cwd)
    if text:
        run["encoding"] = "utf-8"
    try:
        res = subprocess.run(cmd, env=child_env() if env is None else env,
                             cwd=None if cwd is None else str(cwd), capture_output=True,
                             timeout=limit(timeout), **run)
    except subprocess.TimeoutExpired:
        child.ended = "killed after %g s" % limit(timeout)
        raise
    child.result = res
    if check and res.returncode != 0:
        raise AssertionError("child failed\n" + describe(child, output=True))
    return res


def spawn_child(code, *args, script=False, env=None, cwd=None, **popen):
    """Starts source `code` (with script=True, the script file `code`) with
    `args` in a fresh interpreter, as run_child does, and returns it running
    (a Popen) for a test that signals it while it works: stdin, stdout and
    stderr are binary pipes unless given. Read what it prints with
    read_line(); end it with end_child()."""
    cmd = _command(code, args, script)
    child = _started(cmd, code, script, cwd)
    for stream in ("stdin", "stdout", "stderr"):
        popen.setdefault(stream, subprocess.PIPE)
    child.result = subprocess.Popen(cmd, env=child_env() if env is None else env,
                                    cwd=None if cwd is None else str(cwd), **popen)
    return child.result


# ---- what a failed test shows of its children -------------------------------------------

# The children started in this process since the last clear(), the last
# KEPT of them (a script that starts thousands keeps no more): conftest
# clears it before each test and shows them when the test fails, as
# describe() does, since most tests judge a child's status and output
# themselves and their message cannot show the code it ran.
STARTED = []
KEPT = 50
_count = 0
CODE_LINES = 40


class Child:
    def __init__(self, cmd, code, script, cwd, origin):
        self.cmd, self.code, self.script, self.cwd, self.origin = cmd, code, script, cwd, origin
        self.result = None   # the CompletedProcess, or the Popen
        self.ended = None    # how it ended when it left no result


def _command(code, args, script):
    return [sys.executable] + ([str(code)] if script else ["-c", code]) + [str(a) for a in args]


def _started(cmd, code, script, cwd):
    # Where it came from: the first caller outside this file, and the test
    # file's line when that caller is a support module.
    here = os.path.abspath(__file__)
    frames = []
    f = sys._getframe(1)
    while f is not None:
        name = f.f_code.co_filename
        if os.path.abspath(name) != here:
            if not frames or os.path.basename(name).startswith("test_"):
                frames.append("%s:%d (%s)" % (name if name.startswith("<") else
                                              os.path.relpath(name, ROOT), f.f_lineno,
                                              f.f_code.co_name))
            if os.path.basename(name).startswith("test_"):
                break
        f = f.f_back
    child = Child(cmd, code, script, cwd, ", called from ".join(frames[:2]))
    global _count
    _count += 1
    STARTED.append(child)
    del STARTED[:-KEPT]
    return child


def clear():
    global _count
    _count = 0
    del STARTED[:]


def _status(child):
    res = child.result
    if res is None:
        return child.ended or "not started"
    rc = res.returncode if isinstance(res, subprocess.CompletedProcess) else res.poll()
    if rc is None:
        return "still running"
    if rc < 0:
        try:
            return "status %d (%s)" % (rc, signal.Signals(-rc).name)
        except ValueError:
            pass
    return "status %d" % rc


def failed(child):
    return _status(child) != "status 0"


def describe(child, output=False):
    """A child as a failure shows it: its status, where it was started, the
    command (its code as a placeholder), the folder it ran in, the first
    CODE_LINES lines of its code and, with `output`, what it printed."""
    cmd = list(child.cmd)
    lines = [] if child.script else str(child.code).splitlines()
    if not child.script:
        cmd[2] = "<code below, %d line%s>" % (len(lines), "" if len(lines) == 1 else "s")
    text = ["%s, started at %s" % (_status(child), child.origin or "?"),
            "command: %s" % " ".join(cmd)]
    if child.cwd is not None:
        text.append("in: %s" % child.cwd)
    if lines:
        shown = lines[:CODE_LINES]
        text.append("code%s:" % ("" if len(lines) <= CODE_LINES else
                                 " (the first %d of %d lines)" % (CODE_LINES, len(lines))))
        text += ["%4d | %s" % (i + 1, l) for i, l in enumerate(shown)]
    res = child.result
    if output and isinstance(res, subprocess.CompletedProcess):
        for name in ("stdout", "stderr"):
            out = getattr(res, name) or ""
            if isinstance(out, bytes):
                out = out.decode("utf-8", "replace")
            text += ["%s:" % name, "---", out.rstrip("\n"), "---"]
    return "\n".join(text)


def report(most=3):
    """What a failed test shows of the children it started: the last `most`
    that failed, else the last one."""
    shown = [c for c in STARTED if failed(c)][-most:]
    which = "the last %d that failed" % len(shown) if len(shown) > 1 else "the last that failed"
    if not shown:
        shown, which = STARTED[-1:], "the last"
    if not shown:
        return ""
    return "%d child%s started by the test; %s:\n\n%s" % (
        _count, "" if _count == 1 else "ren", which, "\n\n".join(describe(c) for c in shown))


def read_line(proc, marker, deadline):
    """The spawned child's next line holding `marker`, from the marker on
    (what the modules print comes before it on the line), or None when the
    time.monotonic() `deadline` passes or the output ends first."""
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


def end_child(proc):
    """Kills a spawned child that still runs, and collects what it left in
    its pipes: (stdout, stderr)."""
    if proc.poll() is None:
        proc.kill()
    return proc.communicate()
