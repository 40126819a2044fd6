"""The shared layer: package functions behave like Python functions, and no
use of them crashes the interpreter."""
import pytest

# Several daemon threads inside package calls when the main thread ends: the
# interpreter ends them while they wait for the GIL.
DAEMON_EXIT = """
import threading, time
from control import gpio
from RPi import GPIO
objs = [{make} for _ in range(6)]
{prep}
def loop(o):
    while True:
        o.{call}
for o in objs:
    threading.Thread(target=loop, args=(o,), daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("make, prep, call", [
    ("gpio.Beep(2)", "", "beep_s(0)"),
    ("gpio.Io(3)", "GPIO.setup(objs[0].gpio_num, GPIO.IN)", "get_io_in()"),
])
def test_daemon_thread_in_a_package_call_at_exit(run_py, make, prep, call):
    code = DAEMON_EXIT.format(make=make, prep=prep, call=call)
    for _ in range(4):
        res = run_py(code, check=False, timeout=30)
        assert (res.returncode, res.stderr) == (0, "")


RECURSION = """
import sys, threading
from control import imaging
sys.setrecursionlimit(20000)
b = imaging.basicImg()
def pr(path, mode):
    b.get_frame(path, mode)
imaging.pic_read = pr
def run():
    try:
        b.get_frame("x")
    except RecursionError as e:
        print("RecursionError:", e)
run()
threading.stack_size(512 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
sys.setrecursionlimit(100)
run()
"""


def test_deep_recursion_through_package_methods_raises_recursion_error(run_py):
    res = run_py(RECURSION + DEF_RECURSION, timeout=60)
    *got, def_text = res.stdout.splitlines()
    # A C stack running short ends it as a call from C would; the limit, as
    # a def's frame: from 3.12 on that counts apart from C calls, in its words.
    from_c = "RecursionError: maximum recursion depth exceeded while calling a Python object"
    assert got == [from_c, from_c, def_text if sys.version_info >= (3, 12) else from_c]


DEF_RECURSION = """
def r():
    r()
try:
    r()
except RecursionError as e:
    print("RecursionError:", e)
"""


# The sanitizer build: AddressSanitizer's runtime is in this process.
with open("/proc/self/maps") as _maps:
    SANITIZER = "libasan" in _maps.read()


@pytest.mark.skipif(not SANITIZER, reason="needs the sanitizer build (scripts/test-sanitizers.sh)")
def test_stack_check_with_use_after_return_detection(run_py):
    # Detecting use-after-return puts locals on a "fake stack" on the heap:
    # the stack check must still find the stack where it is, so calls work
    # and only a stack running short raises.
    options = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (options + ":" if options else "") + "detect_stack_use_after_return=1"}
    code = ("import sys\nsys.path.insert(0, %r)\nimport ctl_probe\n"
            "assert ctl_probe.locals_apart()\n"
            "assert ctl_probe.posonly(1, 2, 3) == (1, 2, 3, 1)\n" % os.path.join(BUILD, "testext"))
    res = run_py(code + RECURSION + DEF_RECURSION, env=env, timeout=120)
    *got, def_text = res.stdout.splitlines()
    from_c = "RecursionError: maximum recursion depth exceeded while calling a Python object"
    assert got == [from_c, from_c, def_text if sys.version_info >= (3, 12) else from_c]


# ---- package functions are told apart from a def by nothing ------------------------

import copy
import inspect
import os
import pickle
import pydoc
import sys
import types
import weakref

import numpy as np

from control import gpio, imaging

from child_runner import BUILD  # noqa: E402
from support import outcome  # noqa: E402

sys.path.insert(0, os.path.join(BUILD, "testext"))
import ctl_probe  # noqa: E402

# The same signatures written as defs, each giving back what it was bound to.
TWINS = """
def posonly(a, b, /, c, d=1): return (a, b, c, d)
def plain(x, y: 'int' = None, z: 'str' = 't') -> 'tuple': return (x, y, z)
def nothing(): return ()
class Probe:
    def method(self, a, /, b=2): return (self, a, b)
"""
twins = {}
exec(TWINS, twins)


class Weird(str):
    """A keyword that equals its text but is another object."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4), {}), ((1, 2, 3, 4, 5), {}),
    ((1, 2, 3, 4, 5), {"bogus": 1}), ((1, 2), {"bogus": 1}), ((1,), {"c": 3}),
    ((1, 2), {"c": 3, "d": 4}), ((1, 2, 3), {"c": 3}), ((1, 2, 3, 4, 5), {"c": 3}),
    ((), {"a": 1, "b": 2}), ((), {"b": 1, "a": 2}), ((1, 2), {"a": 1, "bogus": 2}),
    ((1, 2), {"bogus": 2, "a": 1}), ((1, 2), {"c\0": 3}), ((1, 2), {"c\0d": 3}),
    ((1, 2), {"\udc80": 3}), ((1, 2), {Weird("c"): 3}), ((1,), {"x": 1, "y": 2, "z": None}),
    ((1,), {"x": 1}), ((), {"x": 1, "z": 3}), ((1, None, "s", 4), {}), ((), {"y": 1}),
    ((), {"z\0": 1}),
]


@pytest.mark.parametrize("name", ["posonly", "plain", "nothing", "method"])
def test_argument_binding_and_errors_as_a_def(name):
    if name == "method":
        ours, inst = ctl_probe.Probe.method, ctl_probe.Probe()
        twin = twins["Probe"].method
        twin.__qualname__ = ours.__qualname__
    else:
        ours, inst, twin = getattr(ctl_probe, name), None, twins[name]
    for args, kwargs in CALLS:
        full = (inst,) + args if inst is not None else args
        got, want = outcome(ours, *full, **kwargs), outcome(twin, *full, **kwargs)
        if name == "plain" and want[0] == "ok" and not isinstance(want[1][2], (str, type(None))):
            continue  # `z` is enforced as a text here, unlike a def
        assert got == want, (name, args, kwargs)


def def_twin(f, qualname):
    """A def with the parameter names of f (defaults play no part here)."""
    ns = {}
    exec("def twin(%s): pass" % ", ".join(inspect.signature(f).parameters), ns)
    ns["twin"].__qualname__ = qualname
    return ns["twin"]


def test_keywords_that_are_no_parameter_names_in_a_module():
    b = imaging.basicImg()
    twin = def_twin(imaging.basicImg.resize, "basicImg.resize")
    for key in ["newsize\0", "newsize\0x", "\udcff", "news\udcffize"]:
        got = outcome(b.resize, **{key: (2, 2)})
        # 3.13 adds the nearest name, as a def does.
        assert got == outcome(twin, b, **{key: (2, 2)})
        assert got[1].startswith("basicImg.resize() got an unexpected keyword argument '%s'" % key)
    got = outcome(imaging.pic_read, 1, 2, 3, bogus=1)
    assert got == outcome(def_twin(imaging.pic_read, "pic_read"), 1, 2, 3, bogus=1)
    assert got == ("TypeError", "pic_read() got an unexpected keyword argument 'bogus'")


def test_error_passed_on_from_here_keeps_its_chain_not_its_frames():
    def work():
        secret = "in a local"  # noqa: F841
        try:
            raise KeyError("first")
        except KeyError:
            raise ValueError("second")

    try:
        raise OSError("the caller's own")
    except OSError:
        with pytest.raises(ValueError) as e:
            ctl_probe.pass_on(work)
    tb = e.value.__traceback__
    assert tb.tb_frame is sys._getframe() and tb.tb_next is None  # starts at the call
    # its chain as it was, not put back by the error the caller handles
    context = e.value.__context__
    assert isinstance(context, KeyError) and isinstance(context.__context__, OSError)
    assert str(e.value) == "second"


def test_unpacking_what_is_not_iterable():
    b = imaging.basicImg()
    b.cam = types.SimpleNamespace(read=lambda: None)
    with pytest.raises(TypeError) as e:
        b.get_img()
    assert str(e.value) == "cannot unpack non-iterable NoneType object"
    assert ctl_probe.unpack([1, 2]) == (1, 2)
    for value, want in [(5, "cannot unpack non-iterable int object"),
                        ([1], "not enough values to unpack (expected 2, got 1)"),
                        ("abc", "too many values to unpack (expected 2)")]:
        with pytest.raises((TypeError, ValueError)) as e:
            ctl_probe.unpack(value)
        assert str(e.value) == want


PUBLIC = [imaging.pic_read, imaging.new_file, imaging.basicImg.resize, imaging.basicImg.__init__,
          gpio.Mecanum_wheel.car_contr, ctl_probe.posonly, ctl_probe.Probe.method]


@pytest.mark.parametrize("f", PUBLIC, ids=lambda f: f.__qualname__)
def test_copy_pickle_and_weakref_keep_the_function(f):
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    r = weakref.ref(f)
    assert r() is f


@pytest.mark.parametrize("name", ["posonly", "plain", "nothing", "method"])
def test_signature_as_a_def(name):
    if name == "method":
        ours, twin = ctl_probe.Probe.method, twins["Probe"].method
        assert str(inspect.signature(ctl_probe.Probe().method)) == "(a, /, b=2)"
    else:
        ours, twin = getattr(ctl_probe, name), twins[name]
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    sig = inspect.signature(ours)
    assert [p.kind for p in sig.parameters.values()] == \
        [p.kind for p in inspect.signature(twin).parameters.values()]


def test_signatures_of_module_functions_and_help():
    assert str(inspect.signature(imaging.basicImg.resize)) == "(self, newsize=(1, 1))"
    assert str(inspect.signature(imaging.basicImg().show_image)) == "(windows_name, img=[])"
    assert str(inspect.signature(gpio.IoToPwm.__init__)) == \
        "(self, io_num: 'int', freq: 'int' = 50, duty: 'int' = 50)"
    assert str(inspect.signature(gpio.CSB._CSB__wait_for_e)) == \
        "(self, value: bool, timeout: 'int')"
    text = pydoc.render_doc(imaging.basicImg, renderer=pydoc.plaintext)
    assert "resize(self, newsize=(1, 1))" in text
    assert "delay(self, time=1)" in text


def test_assigned_defaults_are_used_by_the_next_call():
    f = imaging.basicImg.resize
    saved = f.__defaults__
    b = imaging.basicImg()
    b.img = np.zeros((4, 4, 3), np.uint8)
    try:
        f.__defaults__ = ((3, 2),)
        b.resize()
        assert b.img.shape == (2, 3, 3)
        assert str(inspect.signature(f)) == "(self, newsize=(3, 2))"
        f.__defaults__ = None
        with pytest.raises(TypeError) as e:
            b.resize()
        assert str(e.value) == "basicImg.resize() missing 1 required positional argument: 'newsize'"
        with pytest.raises(TypeError) as e:
            f.__defaults__ = [1]
        assert str(e.value) == "__defaults__ must be set to a tuple object"
        del f.__defaults__
        assert f.__defaults__ is None
    finally:
        f.__defaults__ = saved
    # Two defaults for the three parameters of a def: the last two get them.
    p = ctl_probe.posonly
    saved = p.__defaults__
    try:
        p.__defaults__ = (5, 6)
        assert p(1, 2) == (1, 2, 5, 6)
        twin = twins["posonly"]
        twin.__defaults__ = (5, 6, 7, 8, 9)
        p.__defaults__ = (5, 6, 7, 8, 9)
        assert p() == twin() == (6, 7, 8, 9)
    finally:
        p.__defaults__ = saved
        twins["posonly"].__defaults__ = (1,)


# ---- builtins through the module's globals ------------------------------------------

def test_builtins_a_body_uses_go_through_the_module_globals(monkeypatch):
    assert ctl_probe.builtins([1, 2, 3]) == (3, 7, 2)
    monkeypatch.setattr(ctl_probe, "len", lambda v: 99, raising=False)
    monkeypatch.setattr(ctl_probe, "int", lambda v: "int:" + v, raising=False)
    monkeypatch.setattr(ctl_probe, "round", lambda v: "round", raising=False)
    assert ctl_probe.builtins([1]) == (99, "int:7", "round")
    monkeypatch.undo()
    assert ctl_probe.builtins([1]) == (1, 7, 2)


def test_show_image_obeys_a_rebound_len(monkeypatch):
    shown = []
    monkeypatch.setattr(imaging, "cv2", types.SimpleNamespace(imshow=lambda n, p: shown.append(p)))
    b = imaging.basicImg()
    b.img = np.zeros((2, 2, 3), np.uint8)
    pic = np.ones((3, 3, 3), np.uint8)
    b.show_image("w", pic)
    monkeypatch.setattr(imaging, "len", lambda v: 0, raising=False)
    b.show_image("w", pic)
    assert shown[0] is pic and shown[1] is b.img
    monkeypatch.setattr(imaging, "len", None, raising=False)
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        b.show_image("w", pic)


# A script run by exec with builtins of its own: the package's functions keep
# their module's builtins, as a def of the module does.
CUSTOM_BUILTINS = r"""
import builtins, os, sys
sys.path.insert(0, %r)
import ctl_probe
from control import imaging, unique
from reference.unique import Number_Convert
mine = dict(vars(builtins))
mine.update(len=lambda v: "len", int=lambda v: "int", round=lambda v: "round",
            str=lambda v: "<%%s>" %% (v,), sorted=lambda v, key=None: "sorted")
del mine["print"]
script = '''
got = [ctl_probe.builtins([1, 2, 3]), unique.Number_Convert("a三十b12").num_convert3(),
       Number_Convert("a三十b12").num_convert3()]
imaging.new_file(path)
'''
g = {"__builtins__": mine, "ctl_probe": ctl_probe, "unique": unique, "imaging": imaging,
     "Number_Convert": Number_Convert, "path": %r}
exec(script, g)
print(repr(g["got"]))
print(os.path.isdir(g["path"]))
"""


def test_functions_use_their_module_builtins_whoever_calls(run_py, tmp_path):
    path = str(tmp_path / "made")
    res = run_py(CUSTOM_BUILTINS % (os.path.join(BUILD, "testext"), path))
    made, got, isdir = res.stdout.splitlines()
    probe, ours, python = eval(got)
    assert probe == (3, 7, 2)
    assert ours == python == ["a30b12", [(30, 1), (12, 4)]]
    assert (made, isdir) == ("未找到该文件夹。开始创建文件夹", "True")


# ---- modules: reload and a second import ----------------------------------------------

MODULES = """
import gc, importlib, sys, types, weakref
import numpy as np
import control.imaging as im
import control.gpio as g

first = im.picture_path
im.picture_path = "elsewhere/"
im.extra = 1
old_cls, old_f = im.basicImg, weakref.ref(im.pic_read)
assert importlib.reload(im) is im
# The body ran again in the same module: its globals are back, others stay.
assert im.picture_path == first and im.extra == 1
assert im.basicImg is not old_cls and im.basicImg.__module__ == "control.imaging"
gc.collect()
assert old_f() is None
g.old_fb = 300
importlib.reload(g)
assert g.old_fb == 0

# Dropped from sys.modules and imported again: a new module, with its own globals.
del sys.modules["control.imaging"]
import control.imaging as im2
assert im2 is not im and im2.picture_path == first
shown = []
pic = np.ones((3, 3, 3), np.uint8)
for mod, tag in [(im, "first"), (im2, "second")]:
    mod.cv2 = types.SimpleNamespace(imshow=lambda n, p, tag=tag: shown.append((tag, p is pic)))
im2.len = lambda v: 0
im.basicImg().show_image("w", pic)
im2.basicImg().show_image("w", pic)
assert shown == [("first", True), ("second", False)], shown
print("ok")
"""


def test_reload_runs_the_body_again_and_a_second_import_is_a_new_module(run_py):
    assert run_py(MODULES).stdout == "ok\n"


# ---- sub-interpreters ------------------------------------------------------------------

SUBINTERPRETERS = r"""
import sys
paths = %r
try:
    import _interpreters as x      # 3.13
    interpreters = [x.create(x.new_config(kind)) for kind in ("isolated", "legacy")]
    run = x.exec
except ImportError:
    import _xxsubinterpreters as x
    interpreters = [x.create(isolated=True), x.create(isolated=False)]
    run = x.run_string
code = '''
import sys
sys.path[:0] = %%r
for name in ["control." + m for m in %%r] + ["ctl_probe"]:
    try:
        __import__(name)
        print(name, "imported", flush=True)
    except ImportError as e:
        print(e, flush=True)
''' %% (paths, %r)
for i in interpreters:
    run(i, code)
    x.destroy(i)
sys.path[:0] = paths
import control.unique, ctl_probe
print(control.unique.Number_Convert("三十").num_convert3(), ctl_probe.nothing())
"""


def test_an_import_in_a_sub_interpreter_is_refused(run_py):
    # pybind11 keeps its state per process: in a sub-interpreter an import
    # would hang (3.11) or abort (3.13). From 3.12 on the modules also declare
    # it, which is what an isolated sub-interpreter checks.
    pytest.importorskip("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters",
                        reason="this interpreter has no sub-interpreter module")
    names = ["fileio", "gpio", "imagegen", "imaging", "integration", "mlearn", "perception",
             "unique", "vocal"]
    paths = [os.path.join(BUILD, "python"), os.path.join(BUILD, "standins"),
             os.path.join(BUILD, "testext")]
    res = run_py(SUBINTERPRETERS % (paths, names))
    refused = ["module %s does not support loading in subinterpreters" % n
               for n in ["control." + n for n in names] + ["ctl_probe"]]
    assert res.stdout.splitlines() == refused * 2 + ["['30', [(30, 0)]] ()"]
    assert res.stderr == ""


# ---- texts that OpenCV cannot take --------------------------------------------------

def test_texts_that_are_no_utf8_never_reach_opencv(tmp_path, monkeypatch):
    from control import perception
    bad = "a\udcff"   # what os.listdir gives for a name that is not UTF-8
    b = imaging.basicImg()
    calls = [lambda: b.name_windows(bad), lambda: b.show_image(bad, np.zeros((4, 4, 3), np.uint8)),
             lambda: b.camera(bad)]
    model = tmp_path / "model"
    model.mkdir()
    monkeypatch.setattr(perception, "model_path", str(model) + "/")
    i = perception.Img.__new__(perception.Img)
    calls.append(lambda: i.face_detect_init(bad))
    for call in calls:
        with pytest.raises(UnicodeEncodeError):
            call()


def _raise(e):
    def f():
        raise e
    return f


def test_a_failing_clean_up_leaves_the_handled_error_in_place():
    undone = []

    def undo(e):
        def f():
            undone.append(1)
            raise e
        return f

    # (A Ctrl-C in the clean-up goes on in its place: see the test below.)
    for handled, own in ((ValueError("why"), OSError("close failed")),
                         (KeyboardInterrupt(), OSError("stop failed")),
                         (OSError("why"), RuntimeError("x"))):
        with pytest.raises(type(handled)) as info:
            ctl_probe.with_cleanup(_raise(handled), undo(own))
        assert info.value is handled
    assert len(undone) == 3
    assert ctl_probe.with_cleanup(lambda: None, _raise(OSError())) is None


# A script that retries on OSError and is interrupted while the failed try
# releases what it held (with `continue`, Python 3.11 checks for signals on
# the jump out of the except block, outside the script's try); and one whose
# try is itself interrupted, again in the release. `call(work, release)` is
# the layer's clean-up or try/finally, or the same in Python.
RETRY = """
import signal, sys
sys.path.insert(0, %r)
import ctl_probe
def python_cleanup(work, release):
    try:
        work()
    except BaseException:
        release()
        raise
def python_finally(work, release):
    try:
        work()
    finally:
        release()
call = {call}
tries = 0
def work():
    global tries
    tries += 1
    {fails}
def release():
    signal.raise_signal(signal.SIGINT)   # Ctrl-C
try:
    while tries < 3:
        try:
            call(work, release)
        except {handled}:
            {then}
    print("finished", tries)
except KeyboardInterrupt as e:
    print("interrupted", tries, type(e.__context__).__name__)
"""


@pytest.mark.parametrize("fails, handled, then", [
    ("raise OSError('busy')", "OSError", "pass"),
    ("raise OSError('busy')", "OSError", "continue"),
    ("signal.raise_signal(signal.SIGINT)", "KeyboardInterrupt", "pass"),
], ids=["retry on OSError", "retry on OSError with continue", "interrupted twice"])
def test_a_ctrl_c_in_a_clean_up_reaches_the_script_as_in_python(run_py, fails, handled, then):
    def run(call):
        code = RETRY % os.path.join(BUILD, "testext")
        res = run_py(code.format(call=call, fails=fails, handled=handled, then=then), check=False)
        return res.stdout + res.stderr

    for ours, python in [("ctl_probe.with_cleanup", "python_cleanup"),
                         ("ctl_probe.with_finally", "python_finally")]:
        assert run(ours) == run(python), ours
    # The retrying script stops after its first try, the error it handled
    # behind the interrupt; the other one catches each try's interrupt, once.
    assert run("python_cleanup") == ("interrupted 1 OSError\n" if handled == "OSError"
                                     else "finished 3\n")
