"""Every script in examples/ runs as a learner would start it, and the
member map (docs/DEVELOPERS.md) still matches the modules."""
import glob
import os
import re
import sys

import numpy as np
import pytest

from child_runner import ROOT, child_env, run_child

sys.path.insert(0, os.path.join(ROOT, "demo"))
from demo import PHOTO, make_video  # noqa: E402

EXAMPLES = os.path.join(ROOT, "examples")

# (script, its arguments, lines it must print); {video} and {root} are filled in.
CASES = [
    ("camera_loop.py", ["{video}"], ["frames shown: 30"]),
    ("colour_track.py", ["{video}"], ["frame 0 red centre: [", "frame 19 red centre: ["]),
    ("face_detect.py", [PHOTO, "{root}"], ["faces: 有人"]),
    ("chassis.py", [], ["frame: 55 0e 01 01 00 1e 00 00 00 00 00 00 01 84",
                        "frame: 55 0e 01 01 00 00 00 00 00 00 00 00 01 66"]),
    ("classifier.py", ["{root}"], ["test score: ", "model saved to {root}/iris_knn.joblib",
                                   "the reloaded model calls test flower 3 kind "]),
    # A row holds NumPy's scalars, printed as NumPy prints them (from 2.0 on,
    # with their type).
    ("csv_table.py", ["{root}"], ["row 1: %r" % (["Ada", np.float64(90.0), np.int64(85)],),
                                  "maths: [90.0, nan, 78.0]",
                                  "row 2, column 2: 0.0"]),
    ("numerals.py", [], ["他今年25岁，身高180厘米，存了12000元", "[(25, 3), (180, 10), (12000, 19)]",
                         "3005"]),
]


def check(res, expected):
    out = res.stdout.splitlines()
    assert res.returncode == 0, res.stdout + res.stderr
    for e in expected:
        assert any(l.startswith(e) for l in out), "%r not printed:\n%s" % (e, res.stdout)


@pytest.mark.parametrize("script,args,expected", CASES, ids=[c[0] for c in CASES])
def test_example(script, args, expected, tmp_path):
    video = str(tmp_path / "clip.avi")
    make_video(video)
    args = [a.format(video=video, root=str(tmp_path / "data")) for a in args]
    (tmp_path / "data").mkdir()
    res = run_child(os.path.join(EXAMPLES, script), *args, script=True, cwd=tmp_path, timeout=120)
    check(res, [e.format(root=str(tmp_path / "data")) for e in expected])


def test_classifier_without_a_folder_saves_where_it_runs_and_says_so(tmp_path):
    (tmp_path / "tmp").mkdir()
    env = child_env({"TMPDIR": str(tmp_path / "tmp")})
    res = run_child(os.path.join(EXAMPLES, "classifier.py"), script=True, cwd=tmp_path, env=env,
                    timeout=120)
    check(res, ["model saved to %s" % (tmp_path / "iris_knn.joblib")])
    assert sorted(os.listdir(tmp_path)) == ["iris_knn.joblib", "tmp"]
    assert os.listdir(tmp_path / "tmp") == []


def test_the_clip_maker_works_from_any_folder(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    res = run_child(os.path.join(ROOT, "demo", "make_clip.py"), "my.avi", script=True,
                    cwd=tmp_path / "elsewhere", timeout=120)
    check(res, ["clip written: %s" % (tmp_path / "elsewhere" / "my.avi")])
    res = run_child(os.path.join(EXAMPLES, "camera_loop.py"), "elsewhere/my.avi", script=True,
                    cwd=tmp_path, timeout=120)
    check(res, ["frames shown: 30"])


@pytest.mark.parametrize("script", ["face_detect.py", "camera_loop.py", "colour_track.py", "speech.py"])
def test_example_without_its_argument_says_how_to_start_it(script, tmp_path):
    if script in ("camera_loop.py", "colour_track.py") and os.path.exists("/dev/video0"):
        pytest.skip("needs a machine without a camera 0")
    if script == "speech.py" and glob.glob("/dev/snd/pcmC*c"):
        pytest.skip("needs a machine without a microphone")
    # speech.py: no settings, its audio files in tmp_path.
    args, env = ([tmp_path], child_env(settings=tmp_path)) if script == "speech.py" else ([], None)
    res = run_child(os.path.join(EXAMPLES, script), *args, script=True, env=env, cwd=tmp_path,
                    timeout=120)
    assert res.returncode == 1 and "Traceback" not in res.stderr, res.stdout + res.stderr
    # Importing vocal silences standard error: speech.py says it on standard output.
    said = res.stdout if script == "speech.py" else res.stderr
    assert said.splitlines()[-1].split("usage: ")[1].startswith("python3 " + script), said


def test_speech_example_with_the_command_that_starts_local_services(tmp_path):
    # The command the example's docstring gives, from the root of a checkout.
    env = child_env()
    del env["PYTHONSAFEPATH"]  # as a learner runs it: the script's folder on the path
    res = run_child("tests/vocal_support.py", sys.executable, "examples/speech.py", tmp_path,
                    script=True, cwd=ROOT, env=env, timeout=120)
    check(res, ["heard: 继续巡线", "chat: 你好呀"])
    # Its files went to the folder it was given.
    assert sorted(re.sub(r"\d+\.(wav|mp3)$", "", n) for n in os.listdir(tmp_path)) == \
        ["answer", "question"]


def test_readme_member_map_covers_every_member():
    res = run_child(os.path.join(ROOT, "scripts", "member_map.py"), "--check", script=True,
                    timeout=120)
    assert res.returncode == 0, (
        "member map in docs/DEVELOPERS.md out of date:\n%s%s\nrewrite it with: PYTHONPATH=$PWD/build/python:$PWD/build/standins "
        "/usr/bin/python3 scripts/member_map.py --write" % (res.stdout, res.stderr[-2000:]))
