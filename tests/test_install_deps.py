"""scripts/install-deps.sh around apt: it waits while another process holds
apt's or dpkg's lock (a real fcntl lock on lock files of a scratch root named
through APT_CONFIG), and shows apt's progress on one redrawn line. apt-get
and sudo are stand-ins that record their calls; the package asked for is one
no machine has, so the script always finds it missing."""
import fcntl
import os
import pty
import subprocess
import textwrap

import pytest

from child_runner import ROOT

SCRIPT = os.path.join(ROOT, "scripts", "install-deps.sh")
LOCKS = ("lists/lock", "archives/lock", "dpkg/lock-frontend", "dpkg/lock")
WAITING = "waiting for apt's lock"

# Records its arguments, and whether every lock was free when it ran.
APT_GET = textwrap.dedent("""\
    #!/usr/bin/python3
    import fcntl, os, sys
    scratch = os.environ["CTL_TEST_SCRATCH"]
    state = "free"
    for name in %r:
        with open(os.path.join(scratch, name), "a") as f:
            try:
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                state = "held"
    with open(os.path.join(scratch, "calls"), "a") as f:
        f.write("%%s %%s\\n" %% (state, " ".join(sys.argv[1:])))
    for i in range(200):
        print("Get:%%d chatter of apt's own" %% i)
    if "install" in sys.argv:
        print("pmstatus:ctl-pkg:57.1429:Unpacking ctl-pkg (amd64)", flush=True)
    once = os.environ.get("CTL_TEST_FAIL_ONCE")
    if once and not os.path.exists(os.path.join(scratch, "failed")):
        open(os.path.join(scratch, "failed"), "w").close()
        sys.exit(once.replace("SCRATCH", scratch))
""" % (LOCKS,))
SUDO = "#!/bin/sh\n[ \"$1\" != -v ] || exit 0\nexec \"$@\"\n"
# What the script marks as installed automatically may not be there at all here.
APT_MARK = "#!/bin/sh\nexit 0\n"


@pytest.fixture
def scratch(tmp_path):
    for d in ("lists", "archives", "dpkg", "bin"):
        (tmp_path / d).mkdir()
    for name in LOCKS + ("other",):
        (tmp_path / name).touch()
    (tmp_path / "apt.conf").write_text(
        'Dir::State::lists "%s/lists/";\nDir::Cache::archives "%s/archives/";\n'
        'Dir::State::status "%s/dpkg/status";\n' % ((tmp_path,) * 3))
    for name, text in (("apt-get", APT_GET), ("sudo", SUDO), ("apt-mark", APT_MARK)):
        (tmp_path / "bin" / name).write_text(text)
        (tmp_path / "bin" / name).chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]),
               APT_CONFIG=str(tmp_path / "apt.conf"), CTL_TEST_SCRATCH=str(tmp_path))
    return tmp_path, env


def calls(tmp_path):
    return (tmp_path / "calls").read_text().splitlines()


@pytest.mark.parametrize("held", LOCKS + ("other",))
def test_apt_runs_only_once_the_lock_is_free(scratch, held):
    tmp_path, env = scratch
    lock = open(tmp_path / held, "a")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    proc = subprocess.Popen([SCRIPT, "ctl-no-such-package"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = proc.stdout.readline()
        assert first.startswith("installing with apt"), first
        if held != "other":
            line = proc.stdout.readline()
            assert line == "%s (process %d, python3)\n" % (WAITING, os.getpid()), line
            assert not (tmp_path / "calls").exists()
        lock.close()
        out, err = proc.communicate(timeout=120)
    finally:
        lock.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert WAITING not in out and "chatter" not in out + err
    assert [c.split()[0] for c in calls(tmp_path)] == ["free", "free"]
    assert " update" in calls(tmp_path)[0] and " install " in calls(tmp_path)[1]


def test_progress_shows_on_one_redrawn_line_on_a_terminal(scratch):
    tmp_path, env = scratch
    main, sub = pty.openpty()
    proc = subprocess.Popen([SCRIPT, "ctl-no-such-package"], stdin=subprocess.DEVNULL,
                            stdout=sub, stderr=sub, env=env)
    os.close(sub)
    out = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        out += chunk
    os.close(main)
    assert proc.wait(timeout=120) == 0
    text = out.decode()
    lines = text.replace("\r\n", "\n").split("\n")
    # The announcement, then one line per step, each its end drawn over its progress.
    assert len([l for l in lines if l]) == 3, text
    assert "\rapt: installing: 57% Unpacking ctl-pkg (amd64) (" in text, text
    assert "\rapt: installing: done in " in text and "chatter" not in text


# apt finding the lock taken all the same (in between, or by a process that
# /proc/locks does not show here) is waited for too; an error opening it is not.
@pytest.mark.parametrize("message, waits", [
    ("E: Could not get lock SCRATCH/lists/lock. It is held by process 0", True),
    ("E: Could not open lock file SCRATCH/lists/lock - open (13: Permission denied)", False),
    ("E: Unable to locate package ctl-no-such-package", False),
])
def test_apt_failing_on_its_lock_is_tried_again(scratch, message, waits):
    tmp_path, env = scratch
    env["CTL_TEST_FAIL_ONCE"] = message
    res = subprocess.run([SCRIPT, "ctl-no-such-package"], capture_output=True, text=True,
                         env=env, timeout=120)
    lines = res.stdout.splitlines()
    if waits:
        assert res.returncode == 0, res.stderr
        assert [l for l in lines if l.startswith(WAITING)] == [
            WAITING + " (another process)"]
        assert [c.split()[1] for c in calls(tmp_path)] == ["-qq", "-qq", "-qq"]
        assert " update" in calls(tmp_path)[1] and " install " in calls(tmp_path)[2]
    else:
        # apt's own output shown, no step's line left standing.
        assert res.returncode == 1
        assert lines == [lines[0]] and lines[0].startswith("installing with apt")
        assert "Get:199 chatter" in res.stderr and message.replace("SCRATCH", str(tmp_path)) in res.stderr
        assert res.stderr.splitlines()[-1].endswith("apt failed (above)")
        assert len(calls(tmp_path)) == 1
