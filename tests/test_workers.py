"""The suite's parallel workers: `-n auto` (pytest.ini) starts one per core
this process may use, and a -n given on the command line wins; a run leaves
nothing behind in the temp folder."""
import getpass
import os
import re

import pytest

from child_runner import ROOT, child_env, run_child

CORES = sorted(os.sched_getaffinity(0))[:2]
# pytest-xdist asks psutil first, where it is installed, and psutil counts
# the machine's cores: a psutil of that kind on the path.
PSUTIL = "import os\n\ndef cpu_count(logical=True):\n    return os.cpu_count()\n"


@pytest.mark.parametrize("args,workers", [([], len(CORES)), (["-n", "1"], 1)])
def test_workers_follow_the_cores_the_suite_may_use(args, workers, tmp_path):
    (tmp_path / "psutil.py").write_text(PSUTIL)
    env = child_env()
    env["PYTHONPATH"] += os.pathsep + str(tmp_path)
    env.pop("DISPLAY", None)  # no X server per worker
    res = run_child("import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))",
                    "-p", "no:cacheprovider", "-v", *args, "tests/test_unique.py",
                    "-k", "no_test_has_this_name", env=env, cwd=ROOT, timeout=120,
                    preexec_fn=lambda: os.sched_setaffinity(0, CORES))
    # A line per worker ("gw0 [0]"), or in newer pytest-xdist one line for all
    # ("2 workers [0 items]").
    each = re.findall(r"\bgw\d+ \[", res.stdout)
    together = re.search(r"\b(\d+) workers? \[", res.stdout)
    started = len(each) if each else int(together[1]) if together else 0
    assert started == workers, res.stdout + res.stderr


def test_a_run_leaves_nothing_in_the_temp_folder_but_pytests_own(tmp_path):
    # Windows shown in workers, in a session without a runtime folder (a
    # login shell, CI), where Qt would make one in the temp folder.
    env = {k: v for k, v in child_env({"TMPDIR": str(tmp_path)}).items()
           if k != "XDG_RUNTIME_DIR" and not k.startswith("PYTEST_XDIST_")}
    res = run_child("import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))",
                    "-p", "no:cacheprovider", "-n", "2", "tests/test_examples.py",
                    "-k", "camera_loop", env=env, cwd=ROOT, timeout=300)
    assert res.returncode == 0 and " passed" in res.stdout, res.stdout + res.stderr
    assert os.listdir(tmp_path) == ["pytest-of-" + getpass.getuser()]
