"""Leaks: each module's main methods called a few thousand times, with
calls that succeed and calls that fail, leave the number of live objects,
the reference counts of arguments and results and the allocated memory
where they were. Add a row to ROWS for a new method."""
import gc
import json
import os
import subprocess
import sys
import tracemalloc

import cv2
import numpy as np
import pytest

from child_runner import child_env, run_child
import fuzz_support as fz

N = 3000

# (module, id, set-up run in a namespace, call (an expression of that
# namespace), number of calls[, baseline]). The baseline, when given, is the
# same work done on the libraries directly, as a module written in Python
# would: what it leaks by itself (cv2 leaks a little on every cv2.error;
# OpenCV 4.10 keeps a reference to each text argument) is not held against
# the package, neither in memory nor in the arguments' reference counts.
# In the set-up: `tmp` (the fuzz's sandbox files: pics/a.png, seq/%03d.png,
# class/...), `mod`, `np`, `cv2`, `IMG`, `quiet()` (drops the board
# stand-in's history, which grows by design).
ROWS = [
    ("imaging", "flip, resize, grey, binary", "b = mod.basicImg()",
     "(setattr(b, 'img', IMG.copy()), b.img_flip(), b.resize((64, 48)), b.BGR2GRAY(),"
     " b.GRAY2BIN(), b.img_flip(0))", N),
    ("imaging", "pic_read", "", "mod.pic_read(tmp + '/pics/a.png', 1)", N),
    ("imaging", "pic_read missing file", "", "mod.pic_read(tmp + '/none.png', 1)", N),
    ("imaging", "camera and frames", "b = mod.basicImg(); SEQ = tmp + '/seq/%03d.png'",
     "(b.camera(SEQ), b.get_img(), b.get_img(), b.get_img(), b.get_img())", 1000,
     "[c.read() for c in [cv2.VideoCapture(SEQ)] for _ in range(4)]"),
    ("imaging", "window", "b = mod.basicImg(); b.img = IMG",
     "(b.show_image('leak'), b.delay(1))", 1000),
    ("imaging", "write_image", "b = mod.basicImg(); b.img = IMG; mod.picture_path = tmp + '/out/'",
     "(b.write_image('x'), b.write_image('y', True))", 500,
     "(cv2.imwrite(mod.picture_path + 'x' + '.png', b.img),"
     " cv2.imwrite(mod.picture_path + 'y' + '.jpg', b.img))"),
    ("imaging", "argument errors", "b = mod.basicImg()",
     "(mod.basicImg.resize(None), b.img_flip(1, 2), b.delay(tiem=1))", N),
    ("imaging", "text OpenCV cannot take", "b = mod.basicImg()",
     "b.show_image('a\\udcff', IMG)", N),
    ("imaging", "OpenCV errors", "b = mod.basicImg(); b.img = IMG[:, :, 0].copy()",
     "b.BGR2GRAY()", N, "cv2.cvtColor(b.img, cv2.COLOR_BGR2GRAY)"),
    ("perception", "colour tracking",
     "p = mod.Img(); p.img = IMG.copy(); p.img[10:30, 10:40] = (0, 0, 255);"
     " p.color_detect_init('red')", "p.color_detect()", 1000),
    ("perception", "face detection",
     "mod.model_path = tmp + '/class/model/'; p = mod.Img(); p.img = IMG.copy()",
     "(p.face_detect_init('face_0'), p.face_detect())", 300,
     "cv2.CascadeClassifier(mod.model_path + 'face_0' + '.xml').detectMultiScale("
     "cv2.cvtColor(IMG, cv2.COLOR_BGR2GRAY), 1.15, 5)"),
    ("perception", "cascade name OpenCV cannot take",
     "mod.model_path = tmp + '/class/model/'; p = mod.Img()", "p.face_detect_init('a\\udcff')", N),
    ("perception", "construction", "mod.model_path = tmp + '/class/model/'", "mod.Img()", 300,
     "cv2.CascadeClassifier(mod.model_path + 'face_0.xml')"),
    ("perception", "missing cascade", "p = mod.Img(); p.img = IMG.copy()",
     "p.face_detect_init('none')", 1000, "cv2.CascadeClassifier(mod.model_path + 'none' + '.xml')"),
    ("gpio", "pins", "io = mod.Io(1); led = mod.Led(2); pwm = mod.PWM(0); pwm.pwm_start()",
     "(io.set_io_mode('in'), io.get_io_in(), led.openled(), led.closeled(),"
     " pwm.change_duty(50), quiet())", N),
    ("gpio", "chassis", "m = mod.Mecanum_wheel()",
     "(m.car_contr(100, 0, 0), m.car_contr(0, 0, 0), m.car_go(50), m.car_stop())", 1000),
    ("gpio", "chassis errors", "m = mod.Mecanum_wheel()", "m.car_contr(10 ** 6, 0, 0)", N),
    ("gpio", "unknown port", "", "mod.Io(99)", N),
    ("fileio", "text, JSON, CSV",
     "import json; f = mod.Common_file('fuzz.txt', 'r'); j = mod.Json('fuzz.json', 'r');"
     " c = mod.CSV('fuzz.csv')",
     "(f.seek(), f.read_all(), f.seek(), f.read_a_line(), j.seek(), j.load(), c.get_a_row(0))",
     1000,
     "(f.file.seek(0), f.file.read(), f.file.seek(0), f.file.readline(), j.file.seek(0),"
     " json.load(j.file), print(c.csv.iloc[0]))"),
    ("fileio", "missing file", "", "mod.Common_file('none.txt', 'r')", N),
    ("imagegen", "choices", "",
     "(mod.getRandomColor(), mod.getfont(), mod.getangle(), mod.getlocation())", N),
    ("imagegen", "pictures", "os.makedirs(tmp + '/gen', exist_ok=True)",
     "mod.creat_number_img(1, tmp + '/gen')", 200),
    # num_convert3 keeps what it found in the instance: a new one each time.
    ("unique", "numerals", "n = mod.Number_Convert('x')",
     "(n.operate('三百二十五'), n.operate1('一万零一'),"
     " mod.Number_Convert('他有三百二十五个苹果和一万零一本书').num_convert3())", N),
    ("unique", "unknown numeral", "n = mod.Number_Convert('x')", "n.operate('三x')", N),
    ("mlearn", "classifier",
     "d = mod.Datasets(); d.get_Built_data('iris'); d.split(0.3); k = mod.KNeighborsClassifier()",
     "(k.fit(d.X_train, d.y_train), k.score(d.X_test, d.y_test), k.predict(d.X_test[:2], 2))",
     200),
    ("mlearn", "classifier errors", "k = mod.KNeighborsClassifier()", "k.predict(None, 1)", 1000),
    ("vocal", "chat on a closed port",
     "import requests; v = mod.Vocal(); mod.chat_url = 'http://127.0.0.1:9/x';"
     " mod.chat_key = 'k'",
     "v.chat('hi')", 200, "requests.get(mod.chat_url, timeout=1)"),
    ("vocal", "recognition of a missing recording", "v = mod.Vocal()", "v.stt('none')", 1000),
    ("vocal", "voice settings", "v = mod.Vocal()",
     "(v.change_vol_spd_gender(5, 5, 0), v.change_vol_spd_gender_DUI(50, 1, 'girl'))", N),
]

SMALL = set(range(-5, 257))


def _shared(v):
    """Objects whose reference count says something (not shared singletons)."""
    return not (v is None or isinstance(v, bool) or (type(v) is int and v in SMALL))


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("leaks"))
    fz._prepare_files(root)
    return root


def _load(module, root):
    os.makedirs(os.path.join(root, "work"), exist_ok=True)
    cwd = os.getcwd()
    os.chdir(os.path.join(root, "work"))
    try:
        mod = fz.import_in_sandbox(module)
    finally:
        os.chdir(cwd)
    serial = fz._pty_serial(root)
    for name in list(sys.modules):
        if name.startswith("control.") and sys.modules[name] is not None:
            fz._retarget(sys.modules[name], root, serial)
    return mod


def _run(fn, k):
    out = None
    for _ in range(k):
        try:
            out = fn()
        except Exception:
            pass
    return out


def _counted(fn):
    calls = [0]

    def counted():
        calls[0] += 1
        return fn()
    return counted, calls


def _rounds(fn, n, limits=None, rounds=8, most=24, settling=3):
    """Rounds of n // 2 calls after n // 4 to warm up, each measured as
    (live objects, allocated blocks, traced bytes) added. With limits: None
    as soon as a round stays within them, else the last round's growth,
    where its memory went and every round's growth. A cache may take rounds
    to fill, the more the slower the machine (under armhf emulation its
    blocks came down over five: 305, 159, 64, 59, 36), while a leak grows by
    as much in every round: past `rounds`, the rounds go on while a growth
    above its limit still reached a new low within the last `settling`
    rounds, `most` in all. Without limits: the least growth of three."""
    half = max(n // 2, 1)
    _run(fn, max(n // 4, 1))
    least = None
    grown, lows = [], []   # each round's growth over the baseline; when each last fell
    tracemalloc.start(12)
    try:
        while len(grown) < (most if limits else 3):
            before = tracemalloc.take_snapshot()
            gc.collect()
            objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
            _run(fn, half)
            gc.collect()
            objects, blocks = len(gc.get_objects()) - objects, sys.getallocatedblocks() - blocks
            after = tracemalloc.take_snapshot()
            diff = after.compare_to(before, "traceback")
            got = (objects, blocks, sum(d.size_diff for d in diff))
            del before, after
            if limits is None:
                least = got if least is None else tuple(map(min, got, least))
                grown.append(got)
                continue
            over = tuple(g - b for g, b in zip(got, limits[1]))
            if all(o <= l for o, l in zip(over, limits[0])):
                return None
            lows = [len(grown) if not grown or o < min(r[i] for r in grown) else lows[i]
                    for i, o in enumerate(over)]
            grown.append(over)
            where = "\n".join("%s\n%s" % (d, "\n".join(d.traceback.format()[-6:]))
                              for d in diff[:4])
            least = (over, where, grown)
            falling = any(o > l and lows[i] >= len(grown) - settling
                          for i, (o, l) in enumerate(zip(over, limits[0])))
            if len(grown) >= rounds and not falling:
                break
    finally:
        tracemalloc.stop()
    return least


def measure(index, root):
    """Runs row `index` in this process (a fresh one: the sandbox rebinds the
    package's globals) and returns what grew, as JSON-ready values."""
    module, _, setup, call, n = ROWS[index][:5]
    baseline = ROWS[index][5] if len(ROWS[index]) > 5 else None
    mod = _load(module, root)
    board = getattr(mod, "GPIO", None)

    def quiet():
        if board is not None and hasattr(board, "_board"):
            board._board.history.clear()
            board._board.log.clear()

    ns = {"mod": mod, "np": np, "os": os, "cv2": cv2, "tmp": root, "quiet": quiet,
          "IMG": fz._image((120, 160, 3))}
    os.chdir(os.path.join(root, "work"))
    sys.stdout = open(os.devnull, "w")
    sys.stdin = open(os.devnull)
    exec(setup, ns)
    # Every function made before the counts: each holds the builtins.
    fn, calls = _counted(eval("lambda: " + call, ns))
    base_fn, base_calls = _counted(eval("lambda: " + (baseline or "None"), ns))
    args = [v for v in ns.values() if _shared(v)]
    first = _run(fn, 1)
    kept = first if _shared(first) else None
    gc.collect()
    refs = [sys.getrefcount(v) for v in args]
    kept_refs = sys.getrefcount(kept)
    # References the library itself keeps to an argument, per call; never
    # less than none.
    per_call = [0] * len(args)
    base = (0, 0, 0)
    if baseline:
        base = _rounds(base_fn, n)
        now = [sys.getrefcount(v) for v in args]
        per_call = [max(0, m - r) / base_calls[0] for m, r in zip(now, refs)]
        refs = now
    # A baseline round that freed more than it took says nothing about what
    # the package may keep: it must not tighten the limits.
    base = tuple(max(0, b) for b in base)
    limits = (max(10, n // 100), max(50, n // 40), max(20000, n * 4))
    calls[0] = 0
    grown = _rounds(fn, n, (limits, base))
    now = [sys.getrefcount(v) for v in args]
    return {"args": all(m - r <= k * calls[0] for m, r, k in zip(now, refs, per_call)),
            "result": kept is None or sys.getrefcount(kept) == kept_refs,
            "grown": grown, "limits": limits}


CHILD = """
import json, sys
import test_leaks
out = test_leaks.measure(%d, %r)
with open(%r, "w") as f:
    json.dump(out, f)
"""


@pytest.mark.parametrize("index", [pytest.param(i, id="%s: %s" % r[:2]) for i, r in enumerate(ROWS)])
def test_calls_leave_no_trace(index, sandbox, tmp_path):
    module = ROWS[index][0]
    if module not in fz.modules():
        pytest.skip("%s is not built" % module)
    result = str(tmp_path / "result.json")
    code = CHILD % (index, sandbox, result)
    res = run_child(code, env=child_env(settings=sandbox), stdin=subprocess.DEVNULL, timeout=600,
                    errors="replace")
    assert res.returncode == 0 and os.path.exists(result), (res.stdout + res.stderr)[-3000:]
    with open(result) as f:
        text = f.read()
    got = json.loads(text)
    assert got["args"], "an argument's references grew"
    assert got["result"], "a result's references grew"
    grown, limits = got["grown"], got["limits"]
    assert grown is None, (
        "every round grew, the last by %d objects, %d blocks, %d bytes (at most %s)\n"
        "by round: %s\n%s" % (tuple(grown[0]) + (limits, grown[2], grown[1])))
