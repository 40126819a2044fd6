"""Fuzz test: every public callable of every module of the built package
(module functions, classes, every method, inherited and name-mangled ones
included) is called with hostile inputs: wrong counts and keywords, odd
values of every kind, instance fields and module globals set to such values
or deleted. Any outcome but a crash or a hang is fine.

The modules are found in <build>/python/control when the test runs, so a new
module is covered without editing this file. The calls run in worker
processes (tests/fuzz_worker.py); a crash or a call that does not end, even
after Ctrl-C, is reported with the callable and its input.

Settings (environment): FUZZ_SECONDS (the time budget, default 150),
FUZZ_WORKERS (default 4), FUZZ_SEED (the order of the cases, default 0),
FUZZ_MODULES (a blank-separated subset of the modules).
"""
import os
import select
import signal
import subprocess
import sys
import time

from conftest import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "fuzz_worker.py")

STARTUP = 120     # seconds a worker may take to import and make its instances
IDLE = 5          # seconds one call may run before it gets Ctrl-C
GRACE = 5         # seconds it may take to end after Ctrl-C


class Worker:
    def __init__(self, shard, shards, seed, deadline, resume_after, only, folder):
        os.makedirs(folder, exist_ok=True)
        r, w = os.pipe()
        stamp = time.monotonic_ns()
        self.err_path = os.path.join(folder, "stderr-%d.txt" % stamp)
        # The cases as they ran, for a look after a failure.
        self.log = open(os.path.join(folder, "cases-%d.txt" % stamp), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, WORKER, str(w), str(shard), str(shards), str(seed), repr(deadline),
             str(resume_after)] + only,
            cwd=folder, env=child_env(), pass_fds=(w,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(self.err_path, "w"))
        os.close(w)
        self.fd = r
        self.buf = b""
        self.started = time.monotonic()
        self.current = None     # (position, description) of the call in flight
        self.since = None
        self.interrupted = None
        self.total = None
        self.done = 0
        self.finished = False
        self.renew_after = None

    def feed(self, data):
        self.log.write(data)
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "backslashreplace")
            tag, _, rest = line.partition(" ")
            if tag == "N":
                self.total = int(rest)
            elif tag == "S":
                pos, _, desc = rest.partition(" ")
                self.current = (int(pos), desc)
                self.since = time.monotonic()
                self.interrupted = None
            elif tag == "E":
                self.current = None
                self.done += 1
            elif tag == "D":
                self.finished = True
            elif tag == "R":
                self.finished = True
                self.renew_after = int(rest)

    def stderr_tail(self):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""


def fuzz(folder, seconds, workers, seed, only):
    deadline = time.time() + seconds
    failures = []
    live = {k: Worker(k, workers, seed, deadline, -1, only, os.path.join(folder, "w%d" % k))
            for k in range(workers)}
    ran = 0
    total = None
    while live:
        fds = {w.fd: w for w in live.values()}
        ready, _, _ = select.select(list(fds), [], [], 0.2)
        for fd in ready:
            data = os.read(fd, 65536)
            if data:
                fds[fd].feed(data)
        now = time.monotonic()
        for k, w in list(live.items()):
            total = total or w.total
            restart_after = None
            ended = w.proc.poll() is not None
            if ended:
                # Whatever is left in the pipe comes first.
                while True:
                    data = os.read(w.fd, 65536)
                    if not data:
                        break
                    w.feed(data)
                if w.current is not None:
                    failures.append("crash (exit status %s) in %s" % (w.proc.returncode, w.current[1]))
                    restart_after = w.current[0]
                elif w.renew_after is not None:
                    restart_after = w.renew_after
                elif not w.finished:
                    failures.append("worker %d ended (exit status %s) outside a call:\n%s"
                                    % (k, w.proc.returncode, w.stderr_tail()))
            elif w.current is None and w.total is None and now - w.started > STARTUP:
                failures.append("worker %d did not start:\n%s" % (k, w.stderr_tail()))
                w.proc.kill()
                w.proc.wait()
                ended = True
            elif w.current is not None and w.interrupted is None and now - w.since > IDLE:
                w.proc.send_signal(signal.SIGINT)
                w.interrupted = now
            elif w.current is not None and w.interrupted is not None and now - w.interrupted > GRACE:
                failures.append("hang (not ended by Ctrl-C) in %s" % w.current[1])
                restart_after = w.current[0]
                w.proc.kill()
                w.proc.wait()
                w.current = None
                ended = True
            if not ended:
                continue
            os.close(w.fd)
            w.log.close()
            ran += w.done
            del live[k]
            if restart_after is not None and time.time() < deadline:
                live[k] = Worker(k, workers, seed, deadline, restart_after, only,
                                 os.path.join(folder, "w%d" % k))
    return failures, ran, total


def test_fuzz_every_public_callable(tmp_path, record_property):
    seconds = float(os.environ.get("FUZZ_SECONDS", "150"))
    workers = int(os.environ.get("FUZZ_WORKERS", "4"))
    seed = int(os.environ.get("FUZZ_SEED", "0"))
    only = os.environ.get("FUZZ_MODULES", "").split()
    failures, ran, total = fuzz(str(tmp_path), seconds, workers, seed, only)
    record_property("fuzz_calls", "%s of %s" % (ran, total))
    print("fuzz: %d of %s cases in %.0f s" % (ran, total, seconds))
    assert not failures, "\n".join(failures)
    assert ran > 0
