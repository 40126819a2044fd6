"""scripts/install-deps.sh around apt: it waits while another process holds
apt's or dpkg's lock (a real fcntl lock on lock files of a scratch root named
through APT_CONFIG), shows apt's progress on one redrawn line, and asks for
sudo's password only where sudo would ask for one, and then once. apt-get
and sudo are stand-ins that record their calls, and the script runs as a
user (an id stand-in); dpkg-query's stand-in has every package installed but
the one asked for, one no machine has, so the script always finds it
missing."""
import fcntl
import os
import pty
import select
import subprocess
import sys
import textwrap

import pytest

from child_runner import ROOT

SCRIPT = os.path.join(ROOT, "scripts", "install-deps.sh")
LOCKS = ("lists/lock", "archives/lock", "dpkg/lock-frontend", "dpkg/lock")
WAITING = "waiting for apt's lock"

# Records its arguments, and whether every lock was free when it ran.
APT_GET = textwrap.dedent("""\
    #!/usr/bin/python3
    import fcntl, os, sys, time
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
        # apt counts to 100 %% downloading, then again installing; a package
        # with its architecture, a text with colons and longer than a line.
        print("dlstatus:1:0:Retrieving file 1 of 437")
        print("dlstatus:123:100:Retrieving file 123 of 437 (1min 9s remaining)")
        print("pmstatus:ctl-pkg:amd64:57.1429:Preparing to configure ctl-pkg:amd64 (amd64) and more words", flush=True)
    for _ in range(int(os.environ.get("CTL_TEST_SUDO_LAPSE") or 0) if "install" in sys.argv else 0):
        # apt runs past sudo's timestamp, CTL_TEST_SUDO_LAPSE of them in a
        # row: each lapses unless a sudo renews it meanwhile.
        lapse = os.path.join(scratch, "lapse")
        open(lapse, "w").close()
        end = time.monotonic() + 30
        while os.path.exists(lapse) and time.monotonic() < end:
            time.sleep(0.05)
        if os.path.exists(lapse):
            os.remove(lapse)
            os.remove(os.path.join(scratch, "sudo-ok"))
            break
    once = os.environ.get("CTL_TEST_FAIL_ONCE")
    if once and not os.path.exists(os.path.join(scratch, "failed")):
        open(os.path.join(scratch, "failed"), "w").close()
        sys.exit(once.replace("SCRATCH", scratch))
""" % (LOCKS,))
# sudo with CTL_TEST_SUDO=nopasswd, as on Raspberry Pi OS: a line without a
# password for the user, beside group sudo's with one, so that -v asks all the
# same (verifypw=all) while commands ask nothing; =password: asks once, and
# again once its timestamp lapsed (apt-get's CTL_TEST_SUDO_LAPSE); a command
# run on the timestamp renews it. It asks on a terminal only, and counts its
# prompts in "prompts".
SUDO = textwrap.dedent("""\
    #!/bin/sh
    echo "$*" >>"$CTL_TEST_SCRATCH/sudo-calls"
    ok="$CTL_TEST_SCRATCH/sudo-ok"
    [ "$CTL_TEST_SUDO" != nopasswd ] || touch "$ok"
    ask() {
      [ -t 0 ] || { echo "sudo: a terminal is required to read the password"; echo "sudo: a password is required"; exit 1; } >&2
      echo >>"$CTL_TEST_SCRATCH/prompts"
      printf '[sudo] password for learner: ' >&2
      read -r pw
      touch "$ok"
    }
    case "$1" in
      -v) ask; exit 0 ;;
      -n) shift; [ -e "$ok" ] || { echo "sudo: a password is required" >&2; exit 1; } ;;
      *) [ -e "$ok" ] || ask ;;
    esac
    rm -f "$CTL_TEST_SCRATCH/lapse"
    exec "$@"
""")
ID = "#!/bin/sh\n[ \"$1\" != -u ] || { echo 1000; exit 0; }\nexec /usr/bin/id \"$@\"\n"
# Every package installed but the one no machine has; with
# CTL_TEST_ALL_MISSING, none.
DPKG_QUERY = ("#!/bin/sh\n[ -z \"$CTL_TEST_ALL_MISSING\" ] && [ \"$3\" != ctl-no-such-package ] "
              "&& printf 'install ok installed'\n")


@pytest.fixture
def scratch(tmp_path):
    for d in ("lists", "archives", "dpkg", "bin"):
        (tmp_path / d).mkdir()
    for name in LOCKS + ("other",):
        (tmp_path / name).touch()
    (tmp_path / "apt.conf").write_text(
        'Dir::State::lists "%s/lists/";\nDir::Cache::archives "%s/archives/";\n'
        'Dir::State::status "%s/dpkg/status";\n' % ((tmp_path,) * 3))
    for name, text in (("apt-get", APT_GET), ("sudo", SUDO), ("id", ID), ("dpkg-query", DPKG_QUERY)):
        (tmp_path / "bin" / name).write_text(text)
        (tmp_path / "bin" / name).chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]),
               APT_CONFIG=str(tmp_path / "apt.conf"), CTL_TEST_SCRATCH=str(tmp_path),
               CTL_TEST_SUDO="nopasswd")
    return tmp_path, env


def calls(tmp_path, name="calls"):
    path = tmp_path / name
    return path.read_text().splitlines() if path.exists() else []


def ctl_pkgs(which):
    return subprocess.run(["sh", "-c", ". ./scripts/lib.sh && ctl_pkgs " + which], cwd=ROOT,
                          capture_output=True, text=True, check=True).stdout.split()


def on_terminal(env, answer=None):
    """The script's output on a terminal, and its status; ANSWER typed at
    sudo's first prompt."""
    main, sub = pty.openpty()
    proc = subprocess.Popen([SCRIPT, "ctl-no-such-package"], stdin=sub, stdout=sub,
                            stderr=sub, env=env)
    os.close(sub)
    out = b""
    while True:
        # A prompt nobody answers would wait for ever.
        if not select.select([main], [], [], 60)[0]:
            proc.kill()
            proc.wait()
            os.close(main)
            raise AssertionError("no output for 60 s:\n" + out.decode(errors="replace"))
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        out += chunk
        if answer is not None and b"password for learner: " in out:
            os.write(main, answer)
            answer = None
    os.close(main)
    return proc.wait(timeout=120), out.decode()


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
    rc, text = on_terminal(env)
    assert rc == 0, text
    lines = text.replace("\r\n", "\n").split("\n")
    # The announcement, then one line per step, each its end drawn over its progress.
    assert len([l for l in lines if l]) == 3, text
    # Each phase named; apt's text cut at a word, nothing left open, in 79 columns.
    assert "\rapt: installing: download 0%, Retrieving file 1 of 437 (0 min" in text, text
    assert "\rapt: installing: download 100%, Retrieving file 123 of 437 (0 min" in text, text
    assert "\rapt: installing: install 57%, Preparing to configure (0 min" in text, text
    for drawn in text.replace("\033[K", "").replace("\n", "\r").split("\r"):
        assert len(drawn) <= 79 and drawn.count("(") == drawn.count(")"), drawn
    assert "\rapt: installing: done in " in text and "chatter" not in text


# Where sudo asks for no password, nothing asks for one: the install runs with
# no terminal at all. Where it asks, its prompt comes before any progress line.
@pytest.mark.parametrize("sudo, terminal, status", [
    ("nopasswd", False, 0),
    ("nopasswd", True, 0),
    ("password", True, 0),
    ("password", False, 1),
])
def test_sudo_asks_for_a_password_only_where_it_would(scratch, sudo, terminal, status):
    tmp_path, env = scratch
    env["CTL_TEST_SUDO"] = sudo
    if terminal:
        rc, text = on_terminal(env, answer=b"secret\n")
    else:
        res = subprocess.run([SCRIPT, "ctl-no-such-package"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, env=env, timeout=120)
        rc, text = res.returncode, res.stdout + res.stderr
    assert rc == status, text
    asked = "password for learner" in text
    assert asked == (sudo == "password" and terminal), text
    if asked:
        assert text.index("password for learner") < text.index("\rapt: "), text
    if status:
        assert "a password is required" in text and calls(tmp_path) == []
    else:
        assert " install " in calls(tmp_path)[-1]


# Where sudo asks for a password, it asks once, at the start, however long
# apt runs past its timestamp: the renewal goes on for as long as apt runs,
# through three timestamps here. What it installs of the list apt marks as
# installed automatically as it installs it (a failure part-way leaves none
# marked by hand); a package named besides is installed by hand, in a step of
# its own; nothing runs after the installs.
def test_sudo_asks_once_however_long_apt_takes(scratch):
    tmp_path, env = scratch
    env.update(CTL_TEST_SUDO="password", CTL_TEST_SUDO_LAPSE="3", CTL_SUDO_RENEW="1",
               CTL_TEST_ALL_MISSING="1")
    rc, text = on_terminal(env, answer=b"secret\n")
    assert rc == 0, text
    assert len(calls(tmp_path, "prompts")) == 1, text
    assert [c.split()[1:] for c in calls(tmp_path)] == [
        ["-qq", "-o", "APT::Status-Fd=1", "update"],
        ["-qq", "-o", "APT::Status-Fd=1", "install", "-y", "--no-install-recommends", "--mark-auto"]
        + ctl_pkgs("run"),
        ["-qq", "-o", "APT::Status-Fd=1", "install", "-y", "--no-install-recommends",
         "ctl-no-such-package"]]
    assert not [c for c in calls(tmp_path, "sudo-calls") if "apt-mark" in c]


# The first line: the names where they fit, else how many and what for; the
# estimate of the time only where most of the list is missing.
@pytest.mark.parametrize("args, first", [
    ([], "installing with apt: ctl-no-such-package"),
    (["--all-missing"], "installing with apt: %d packages to build and run control, 15 minutes or more"),
    (["--all-missing", "--tests"],
     "installing with apt: %d packages for control and its tests, 15 minutes or more"),
])
def test_the_first_line_says_what_and_how_long(scratch, args, first):
    tmp_path, env = scratch
    if "--all-missing" in args:
        env["CTL_TEST_ALL_MISSING"] = "1"
        first %= len(ctl_pkgs("all" if "--tests" in args else "run"))
        args = [a for a in args if a != "--all-missing"]
    else:
        args = ["ctl-no-such-package"]
    res = subprocess.run([SCRIPT] + args, capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[0] == first and len(first) <= 79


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
