"""Child interpreters on the build under test: where the build is, how time
limits stretch, a child's environment and module path, the one way to run
a child and the one way to start a child that is signalled while it runs.

Light on purpose (the standard library only): the support modules run as
scripts, and the fuzzer's workers, use it too."""
import os
import select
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
    check=True fails on a non-zero status. Further keyword arguments
    (stdin, input) go to subprocess.run."""
    cmd = [sys.executable] + ([str(code)] if script else ["-c", code]) + [str(a) for a in args]
    if text:
        run["encoding"] = "utf-8"
    res = subprocess.run(cmd, env=child_env() if env is None else env,
                         cwd=None if cwd is None else str(cwd), capture_output=True,
                         timeout=limit(timeout), **run)
    if check and res.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (res.returncode, res.stdout, res.stderr))
    return res


def spawn_child(code, *args, script=False, env=None, cwd=None, **popen):
    """Starts source `code` (with script=True, the script file `code`) with
    `args` in a fresh interpreter, as run_child does, and returns it running
    (a Popen) for a test that signals it while it works: stdin, stdout and
    stderr are binary pipes unless given. Read what it prints with
    read_line(); end it with end_child()."""
    cmd = [sys.executable] + ([str(code)] if script else ["-c", code]) + [str(a) for a in args]
    for stream in ("stdin", "stdout", "stderr"):
        popen.setdefault(stream, subprocess.PIPE)
    return subprocess.Popen(cmd, env=child_env() if env is None else env,
                            cwd=None if cwd is None else str(cwd), **popen)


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
