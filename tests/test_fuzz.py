"""Hostile calls against every public callable of every built module.

Each module gets a share of CTL_FUZZ_SECONDS (default 180) spread over
worker processes; a crash, a hang after a SIGINT, or a SystemError fails
the module's test. CTL_FUZZ_MODULES=gpio,imaging limits the run."""
import os
import subprocess

import pytest

import fuzz_support as fz

# Faults found and not yet mended, none today: (pattern on the call's
# description, "crash" or "hang", reason, strict). Their calls are counted
# but do not fail the run; a strict entry fails it once its calls all end
# well, so that it gets dropped. The lone-surrogate crash, mended since, was:
# (r"^imaging\..*=str-surrogate", "crash", "lone surrogate reaches OpenCV", True)
KNOWN = []

MODULES = fz.modules()
SELECTED = [m for m in os.environ.get("CTL_FUZZ_MODULES", "").split(",") if m] or MODULES
SECONDS = float(os.environ.get("CTL_FUZZ_SECONDS", "180"))
JOBS = int(os.environ.get("CTL_FUZZ_JOBS", "0")) or max(2, min(4, (os.cpu_count() or 2) // 2))


@pytest.mark.parametrize("module", SELECTED)
def test_fuzz(module, tmp_path):
    known = [fz.Known(*k) for k in KNOWN]
    rep = fz.run_module(module, SECONDS / len(SELECTED), JOBS, str(tmp_path), known)
    print(rep.summary())
    for k in rep.known:
        print("known:", k)
    assert rep.total and rep.cases, "no call ran:\n" + "\n".join(rep.failures)
    assert not rep.failures, "%d fault(s) in %s:\n%s\n\n%s" % (
        len(rep.failures), module, "\n".join(f.split("\n")[0] for f in rep.failures),
        "\n\n".join(rep.failures[:10]))
    fixed = [k.reason for k in known if k.strict and k.clean > 0 and k.faults == 0]
    assert not fixed, "known faults no longer seen, drop them from KNOWN: %s" % fixed


def test_replay_command_runs_as_printed(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSAFEPATH")}
    # The worker's root goes where temporary files go, and goes again.
    env["TMPDIR"] = str(tmp_path / "tmp")
    (tmp_path / "tmp").mkdir()
    res = subprocess.run(fz.replay_command("unique", 0), shell=True, cwd=str(tmp_path), env=env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "\nD 0 " in "\n" + res.stderr, res.stderr
    assert os.listdir(tmp_path / "tmp") == []
