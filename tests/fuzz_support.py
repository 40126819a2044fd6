"""Fuzzing every public callable of the built package.

Run as a script, this is a worker: it imports one module of the package,
lists its public callables (module functions, classes, every method with the
inherited and name-mangled ones), makes a deterministic list of calls with
hostile inputs and runs its share of them, announcing each call on a pipe
before it starts. The parent (`run_module`, used by tests/test_fuzz.py)
interrupts a call that takes too long with a real SIGINT, reports a call that
still does not end as a hang, and a worker that dies as a crash of the call
it announced last, then starts a new worker after it.

Replay one call: a failure prints the command (`replay_command`), which runs
as printed from any folder: the package's PYTHONPATH, a virtual display and
the workers' environment (settings, services on a closed port) included.
"""
import argparse
import copy
import faulthandler
import fractions
import glob
import decimal
import importlib
import inspect
import os
import random
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from child_runner import BUILD, CHILD_PATH, child_env

PACKAGE_DIR = os.path.join(BUILD, "python", "control")

SEED = int(os.environ.get("CTL_FUZZ_SEED", "1"))
# Slower builds (sanitizers, emulation) stretch every time limit by this
# factor; by default by the tests' own one.
SLOW = float(os.environ.get("CTL_FUZZ_TIMEOUT_SCALE") or os.environ.get("CTL_TIME_SCALE") or "1")
CALL_TIMEOUT = 0.25 * SLOW   # then a SIGINT, as a learner's Ctrl-C
HANG_GRACE = 5.0 * SLOW      # after the SIGINT: a call still running hangs
MIN_CASES = 20               # per worker, however late it got ready


def modules():
    """The modules of the package as built: one extension file each."""
    names = set()
    for path in glob.glob(os.path.join(PACKAGE_DIR, "*.so")):
        names.add(os.path.basename(path).split(".")[0])
    return sorted(names)


# ---- inputs -------------------------------------------------------------------------


class Boom(Exception):
    pass


def _boom(*_a, **_k):
    raise Boom("hostile")


class Evil:
    """Every protocol raises."""
    __str__ = __repr__ = __format__ = _boom
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = __index__ = __int__ = __float__ = __len__ = __bool__ = _boom
    __iter__ = __getitem__ = __setitem__ = __contains__ = __call__ = __fspath__ = _boom
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _boom
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = __mod__ = __rmod__ = _boom
    __neg__ = __abs__ = __round__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class EvilStr:
    __str__ = __repr__ = __format__ = _boom


class EvilEq:
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = object.__hash__


class EvilIndex:
    __index__ = __int__ = __float__ = _boom


class EvilLen:
    __len__ = __bool__ = __iter__ = __getitem__ = _boom


class WeirdLen:
    def __len__(self):
        return -1


class HugeLen:
    def __len__(self):
        return sys.maxsize


class WeirdIndex:
    def __index__(self):
        return 1.5

    __int__ = __index__


class BadBool:
    """A comparison result whose truth value raises."""
    __bool__ = _boom


class BoolCmp(int):
    def __eq__(self, other):
        return BadBool()

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__
    __hash__ = int.__hash__


class EvilInt(int):
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = int.__hash__
    __str__ = __repr__ = _boom


class EvilKeyStr(str):
    __eq__ = __ne__ = _boom
    __hash__ = _boom


class EvilList(list):
    __iter__ = __len__ = __getitem__ = _boom


class EvilDict(dict):
    __getitem__ = __iter__ = __len__ = __contains__ = get = _boom


def _gen():
    yield 1
    raise Boom("generator")


def _image(shape=(48, 64, 3), dtype="uint8"):
    import numpy as np
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, size=shape).astype(dtype)


def _readonly(a):
    a.flags.writeable = False
    return a


def _selfref():
    a = [1]
    a.append(a)
    return a


def _hostile():
    import numpy as np
    nan, inf = float("nan"), float("inf")
    big = _image((1080, 1920, 3))
    return [
        ("None", lambda: None),
        ("True", lambda: True),
        ("False", lambda: False),
        ("0", lambda: 0),
        ("1", lambda: 1),
        ("-1", lambda: -1),
        ("256", lambda: 256),
        ("2**31", lambda: 2 ** 31),
        ("2**63", lambda: 2 ** 63),
        ("-2**63-1", lambda: -2 ** 63 - 1),
        ("10**100", lambda: 10 ** 100),
        ("-10**100", lambda: -10 ** 100),
        ("-0.0", lambda: -0.0),
        ("0.5", lambda: 0.5),
        ("1e308", lambda: 1e308),
        ("nan", lambda: nan),
        ("inf", lambda: inf),
        ("-inf", lambda: -inf),
        ("1+1j", lambda: 1 + 1j),
        ("Decimal-nan", lambda: decimal.Decimal("NaN")),
        ("Fraction", lambda: fractions.Fraction(1, 3)),
        ("np.nan", lambda: np.float64("nan")),
        ("np.int64-max", lambda: np.int64(2 ** 63 - 1)),
        ("np.uint8", lambda: np.uint8(255)),
        ("np.bool", lambda: np.bool_(True)),
        ("str-empty", lambda: ""),
        ("str-a", lambda: "a"),
        ("str-digits", lambda: "12"),
        ("str-long", lambda: "x" * 100000),
        ("str-surrogate", lambda: "\udc80"),
        ("str-surrogate-name", lambda: "a\udcffb.png"),
        ("str-nul", lambda: "a\x00b"),
        ("str-chinese", lambda: "中文"),
        ("str-newline", lambda: "\n"),
        ("str-subclass-evil", lambda: EvilKeyStr("a")),
        ("bytes-empty", lambda: b""),
        ("bytes", lambda: b"\xff\xfe\x00abc"),
        ("bytearray", lambda: bytearray(b"abc")),
        ("memoryview", lambda: memoryview(b"abc")),
        ("list-empty", lambda: []),
        ("list-2", lambda: [1, 2]),
        ("list-none", lambda: [None, None, None]),
        ("list-nested", lambda: [[1, 2], [3, 4]]),
        ("list-selfref", _selfref),
        ("tuple-empty", lambda: ()),
        ("tuple-1", lambda: (1,)),
        ("tuple-2", lambda: (1, 2)),
        ("tuple-3", lambda: (1, 2, 3)),
        ("tuple-neg", lambda: (-1, -1)),
        ("tuple-huge", lambda: (2 ** 31, 2 ** 31)),
        ("tuple-nan", lambda: (nan, nan)),
        ("dict-empty", lambda: {}),
        ("dict", lambda: {"a": 1, 0: "b"}),
        ("set", lambda: {1, 2}),
        ("range", lambda: range(5)),
        ("iterator", lambda: iter([1, 2])),
        ("generator-raising", _gen),
        ("object", object),
        ("type", lambda: int),
        ("function-raising", lambda: _boom),
        ("function-none", lambda: (lambda *a, **k: None)),
        ("exception", lambda: ValueError("x")),
        ("Ellipsis", lambda: Ellipsis),
        ("evil", Evil),
        ("evil-str", EvilStr),
        ("evil-eq", EvilEq),
        ("evil-index", EvilIndex),
        ("evil-len", EvilLen),
        ("len-negative", WeirdLen),
        ("len-huge", HugeLen),
        ("index-float", WeirdIndex),
        ("cmp-bad-bool", lambda: BoolCmp(1)),
        ("int-evil", lambda: EvilInt(1)),
        ("list-evil", lambda: EvilList([1, 2])),
        ("dict-evil", lambda: EvilDict(a=1)),
        ("arr-empty", lambda: np.zeros(0, np.uint8)),
        ("arr-0x0x3", lambda: np.zeros((0, 0, 3), np.uint8)),
        ("arr-1x1x3", lambda: np.zeros((1, 1, 3), np.uint8)),
        ("arr-img", lambda: _image()),
        ("arr-grey", lambda: _image((48, 64))),
        ("arr-f64", lambda: _image().astype(np.float64)),
        ("arr-f32-nan", lambda: np.full((48, 64, 3), nan, np.float32)),
        ("arr-int64", lambda: _image().astype(np.int64)),
        ("arr-int8", lambda: _image().astype(np.int8)),
        ("arr-uint16", lambda: _image().astype(np.uint16)),
        ("arr-bool", lambda: _image((48, 64)) > 100),
        ("arr-complex", lambda: np.ones((4, 4), np.complex128)),
        ("arr-object", lambda: np.array([None, "a", 1], dtype=object)),
        ("arr-str", lambda: np.array(["a", "b"])),
        ("arr-4ch", lambda: _image((48, 64, 4))),
        ("arr-2ch", lambda: _image((48, 64, 2))),
        ("arr-4d", lambda: _image((2, 48, 64, 3))),
        ("arr-0d", lambda: np.array(5)),
        ("arr-1d", lambda: np.arange(10)),
        ("arr-readonly", lambda: _readonly(_image())),
        ("arr-strided", lambda: _image((96, 192, 3))[::2, ::3]),
        ("arr-fortran", lambda: np.asfortranarray(_image())),
        ("arr-big", lambda: big.copy()),
        ("arr-structured", lambda: np.zeros(3, dtype=[("a", "i4"), ("b", "f8")])),
    ]


def _benign(root):
    """Plausible values, so that calls get past their first line."""
    import numpy as np
    return [
        ("0", lambda: 0),
        ("1", lambda: 1),
        ("2", lambda: 2),
        ("10", lambda: 10),
        ("True", lambda: True),
        ("0.5", lambda: 0.5),
        ("'fuzz'", lambda: "fuzz"),
        ("'red'", lambda: "red"),
        ("'open'", lambda: "open"),
        ("'r'", lambda: "r"),
        ("'fuzz.txt'", lambda: "fuzz.txt"),
        ("'fuzz.csv'", lambda: "fuzz.csv"),
        ("'face_0'", lambda: "face_0"),
        ("picture-file", lambda: os.path.join(root, "pics", "a.png")),
        ("sequence", lambda: os.path.join(root, "seq", "%03d.png")),
        ("folder", lambda: os.path.join(root, "out")),
        ("img", lambda: _image()),
        ("grey", lambda: _image((48, 64))),
        ("(32, 32)", lambda: (32, 32)),
        ("[0, 0, 0]", lambda: [0, 0, 0]),
        ("None", lambda: None),
        ("arr-3", lambda: np.array([1, 2, 3])),
    ]


# Names a module might look up among the builtins.
BUILTIN_NAMES = ["print", "len", "int", "str", "range", "open", "round", "input", "float",
                 "isinstance", "abs", "max", "min"]


# ---- the package's callables ----------------------------------------------------------


class Target:
    def __init__(self, qualname, func, cls=None, method=None):
        self.qualname = qualname
        self.func = func          # as found (unbound for methods)
        self.cls = cls            # owning class for methods and constructors
        self.method = method      # attribute name on the class (mangled as stored)
        target, bound = func, method is not None
        if cls is not None and method is None:
            # Calling the class binds the arguments of its __init__.
            init = inspect.getattr_static(cls, "__init__", None)
            target, bound = (init, True) if _ours(init) else (None, False)
        self.names, self.required, self.nparams = _parameters(target) if target else ([], 0, 0)
        self.defaults = tuple(getattr(target, "__defaults__", None) or ())
        if bound and self.nparams:
            # The instance is bound separately.
            self.names = self.names[1:]
            self.required = max(0, self.required - 1)
            self.nparams -= 1


_TAKES = re.compile(r"takes (?:from (\d+) to )?(\d+) positional argument")


def _parameters(func):
    """(names, required, count); names may be partial when the function
    object does not tell them."""
    try:
        params = [p for p in inspect.signature(func).parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        req = sum(1 for p in params if p.default is p.empty)
        return [p.name for p in params], req, len(params)
    except (TypeError, ValueError):
        pass
    # The binding errors come before the body runs.
    try:
        func(*[None] * 40)
    except TypeError as e:
        m = _TAKES.search(str(e))
        if not m:
            return [], 0, 0
        n = int(m.group(2))
        req = int(m.group(1)) if m.group(1) else n
    except BaseException:
        return [], 0, 0
    names = []
    if req:
        try:
            func()
        except TypeError as e:
            names = re.findall(r"'([^']*)'", str(e).split("argument", 1)[-1])
        except BaseException:
            pass
    names = (names + ["arg%d" % i for i in range(n)])[:n]
    return names, req, n


def _ours(obj):
    mod = getattr(obj, "__module__", None)
    return isinstance(mod, str) and (mod == "control" or mod.startswith("control."))


def discover(mod):
    """Every public callable of the module, in a stable order."""
    targets = []
    for name in sorted(vars(mod)):
        if name.startswith("__"):
            continue
        v = vars(mod)[name]
        if isinstance(v, type):
            if not _ours(v):
                continue
            targets.append(Target("%s()" % name, v, cls=v))
            for attr in sorted(dir(v)):
                owner = next((k for k in v.__mro__ if attr in vars(k)), None)
                if owner is None or not _ours(owner):
                    continue
                raw = vars(owner)[attr]
                if isinstance(raw, (staticmethod, classmethod)):
                    raw = raw.__func__
                if callable(raw):
                    targets.append(Target("%s.%s" % (name, attr), raw, cls=v, method=attr))
        elif callable(v) and not inspect.ismodule(v) and getattr(v, "__module__", None) == mod.__name__:
            targets.append(Target(name, v))
    return targets


# ---- the sandbox ---------------------------------------------------------------------


class FastTime:
    """A `time` whose pauses cost nothing; its clock moves on a little at
    every reading, so that loops waiting for it end."""

    def __init__(self):
        self.now = 1000.0

    def sleep(self, seconds):
        self.now += min(max(float(seconds), 0.0), 1e6)

    def time(self):
        self.now += 0.001
        return self.now

    def __getattr__(self, name):
        return getattr(time, name)


def _pty_serial(root):
    """A serial module whose ports are one pseudo-terminal; what the package
    writes is drained so that writes never block."""
    import serial as pyserial
    import types
    master, slave = os.openpty()
    path = os.ttyname(slave)

    def drain():
        while True:
            try:
                os.read(master, 65536)
            except OSError:
                time.sleep(0.05)

    threading.Thread(target=drain, daemon=True).start()

    def Serial(*args, **kwargs):
        baud = args[1] if len(args) > 1 else kwargs.get("baudrate", 9600)
        return pyserial.Serial(path, baud, timeout=kwargs.get("timeout"))

    return types.SimpleNamespace(Serial=Serial, SerialException=pyserial.SerialException,
                                 SerialTimeoutException=pyserial.SerialTimeoutException)


def _board_reset(mod, rng):
    board = getattr(mod, "GPIO", None)
    if board is None or not hasattr(board, "reset"):
        return
    board.reset()
    board.setmode(board.BCM)
    board.setwarnings(False)
    if rng.random() < 0.5:
        # Sensors that read high keep waiting loops waiting.
        for pin in range(28):
            board.set_input(pin, 1)


def _prepare_files(root):
    import numpy as np
    import cv2
    for d in ("pics", "seq", "out", "work", "class/fonts", "class/model", "class/camera_pos",
              "class/picture", "class/fileio", "class/data/face_recognize/1"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    img = _image((120, 160, 3))
    cv2.imwrite(os.path.join(root, "pics", "a.png"), img)
    for i in range(3):
        cv2.imwrite(os.path.join(root, "seq", "%03d.png" % i), img)
        cv2.imwrite(os.path.join(root, "class/data/face_recognize/1", "%d.jpg" % i), img[:, :, 0])
    cv2.imwrite(os.path.join(root, "class/camera_pos", "fuzz.jpg"), img)
    cascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
    if os.path.exists(cascade):
        shutil.copy(cascade, os.path.join(root, "class/model/face_0.xml"))
    fonts = sorted(glob.glob("/usr/share/fonts/truetype/dejavu/*.ttf"))[:5]
    for i, f in enumerate(fonts):
        shutil.copy(f, os.path.join(root, "class/fonts", "%d.ttf" % (i + 1)))
    fio = os.path.join(root, "class/fileio")
    with open(os.path.join(fio, "fuzz.txt"), "w", encoding="utf-8") as f:
        f.write("一\nsecond line\n\nlast")
    with open(os.path.join(fio, "fuzz.json"), "w", encoding="utf-8") as f:
        f.write('{"a": [1, 2], "b": null}')
    with open(os.path.join(fio, "fuzz.csv"), "w", encoding="utf-8") as f:
        f.write("a,b,c\n1,2,x\n3,,y\n")
    np.save(os.path.join(root, "out", "x.npy"), np.arange(3))


def _retarget(mod, root, pty_serial):
    """Points the module's data paths into the sandbox and its web services
    at a closed port on this machine."""
    d = vars(mod)
    for k, v in list(d.items()):
        if not isinstance(v, str):
            continue
        if v.startswith("/home/pi/"):
            d[k] = os.path.join(root, "class", v[len("/home/pi/class/"):]) if v.startswith(
                "/home/pi/class/") else os.path.join(root, v[len("/home/pi/"):])
            if v.endswith("/"):
                os.makedirs(d[k], exist_ok=True)
        elif re.match(r"https?://", v):
            d[k] = re.sub(r"^(https?://)[^/]*", r"\g<1>127.0.0.1:9", v)
    if d.get("time") is time:
        d["time"] = FastTime()
    if "serial" in d and inspect.ismodule(d["serial"]):
        d["serial"] = pty_serial


def _audit(root):
    """Refuses writes outside the sandbox (hostile names must not litter the
    machine: a folder named "" + "/0", say) and the network beyond this
    machine (a hostile host name)."""
    allowed = (root + os.sep, "/dev/pts/", "/dev/null", "/dev/ptmx", "/dev/tty", "/dev/shm/")
    write_flags = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND
    path_events = {"os.mkdir", "os.rmdir", "os.remove", "os.truncate", "os.chmod", "os.chown",
                   "os.utime", "shutil.rmtree", "os.symlink", "os.link", "os.rename",
                   "os.replace", "shutil.copyfile", "shutil.move", "os.makedirs"}

    def check(path):
        if isinstance(path, int):
            return
        p = os.path.abspath(os.fsdecode(os.fspath(path)))
        if not (p + os.sep).startswith(allowed) and p not in ("/dev/null",):
            raise PermissionError("fuzz sandbox: no writing to %r" % p)

    local = {None, "", "127.0.0.1", "localhost", "::1", b"127.0.0.1", b"localhost"}

    def hook(event, args):
        if event in ("socket.getaddrinfo", "socket.gethostbyname"):
            if args[0] not in local:
                raise PermissionError("fuzz sandbox: no network beyond this machine")
        elif event == "socket.connect":
            if isinstance(args[1], tuple) and args[1][0] not in local:
                raise PermissionError("fuzz sandbox: no network beyond this machine")
        elif event == "open":
            path, mode, flags = args
            if path is None:
                return
            if isinstance(mode, str):
                if not any(c in mode for c in "wax+"):
                    return
            elif not (flags or 0) & write_flags:
                return
            check(path)
        elif event in path_events:
            check(args[0])
            if event in ("os.rename", "os.replace", "os.symlink", "os.link", "shutil.copyfile",
                         "shutil.move"):
                check(args[1])

    sys.addaudithook(hook)


# ---- cases ---------------------------------------------------------------------------

# Kinds: "args" (positional, one hostile value among plausible ones), "kw"
# (the same by keyword), "binding" (wrong counts and keyword names), "self"
# (a hostile instance), "field" (an instance field set to a hostile value),
# "global" (a module global rebound or deleted), "mix" (all values drawn).

_BINDING = ["none", "too-many", "bogus-kw", "kw-nul", "kw-surrogate", "kw-evil", "dup-kw"]


def make_cases(targets, n_hostile, globals_, fields):
    """The deterministic list of cases for one module."""
    rng = random.Random(SEED)
    first, later = [], []
    self_hostile = [i for i in range(n_hostile) if i % 4 == 0] + [-1, -2]  # -1: bare, -2: other
    for t, tg in enumerate(targets):
        for b in _BINDING:
            first.append(("binding", t, b, None))
        for p in range(tg.nparams):
            for h in range(n_hostile):
                first.append(("args", t, p, h))
                if h % 3 == p % 3:
                    first.append(("kw", t, p, h))
        if tg.method:
            for h in self_hostile:
                first.append(("self", t, None, h))
    rng.shuffle(first)
    methods = [t for t, tg in enumerate(targets) if tg.method and tg.method != "__init__"]
    calls = list(range(len(targets)))
    for _ in range(max(30000, 1500 * len(targets))):
        r = rng.random()
        if r < 0.35 and methods:
            t = rng.choice(methods)
            cls_fields = fields.get(targets[t].cls.__name__, [])
            if cls_fields:
                later.append(("field", t, rng.choice(cls_fields), rng.randrange(n_hostile)))
                continue
        if r < 0.7 and globals_:
            g = rng.choice(globals_)
            later.append(("global", rng.choice(calls), g, rng.randrange(-1, n_hostile)))
            continue
        later.append(("mix", rng.choice(calls), rng.randrange(1 << 30), None))
    return first + later


# Modules whose import cleans a folder under the data root: loaded the way
# they would load on Windows, where that root lies under the working
# directory (the sandbox), before anything else loads them: (the modules
# that load it, the libraries it loads, which must load as on Linux first).
IMPORT_AS_ON_WINDOWS = {
    "vocal": (["vocal", "integration"],
              ["wave", "audioop", "pyaudio", "pygame", "requests", "urllib.parse", "aip.speech"]),
}


def import_in_sandbox(module):
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    for first, (users, libs) in IMPORT_AS_ON_WINDOWS.items():
        if module in users and first in modules():
            for lib in libs:
                try:
                    importlib.import_module(lib)
                except ImportError:
                    pass
            platform = sys.platform
            sys.platform = "win32"
            try:
                importlib.import_module("control." + first)
            except ImportError:
                pass
            finally:
                sys.platform = platform
    return importlib.import_module("control." + module)


CTOR_TRIES = [(), (1,), (0,), ("fuzz.txt",), ("fuzz.txt", "r"), ("fuzz.csv",), (1, 1), (0, 0),
              ("fuzz",), (1, 1, 1)]


class Worker:
    def __init__(self, module, root):
        self.root = root
        self.rng = random.Random(SEED)
        self.mod = import_in_sandbox(module)
        self.hostile = _hostile()
        self.benign = _benign(root)
        _prepare_files(root)
        pty_serial = _pty_serial(root)
        for name, m in sorted(sys.modules.items()):
            if name.startswith("control.") and m is not None:
                _retarget(m, root, pty_serial)
        self.family = [m for n, m in sorted(sys.modules.items()) if n.startswith("control.") and m]
        self.saved = [(m, dict(vars(m)), {k: copy.deepcopy(v) for k, v in vars(m).items()
                                         if type(v) in (dict, list)}) for m in self.family]
        self.targets = discover(self.mod)
        # Objects of the package's classes are plausible arguments too (a
        # chassis for the line-patrol case, say).
        for m in self.family:
            for k, v in sorted(vars(m).items()):
                if isinstance(v, type) and _ours(v) and v.__module__ == m.__name__:
                    self.benign.append(("<%s>" % v.__qualname__, lambda v=v: self.instance(v)))
        self.ctor = {}
        self.protos = {}
        self.made = 0
        self.fields = {}
        for tg in self.targets:
            if tg.method is None and tg.cls is not None:
                inst = self.instance(tg.cls)
                self.fields[tg.cls.__name__] = sorted(vars(inst)) if hasattr(inst, "__dict__") else []
                self.restore()
        globals_ = sorted(k for k in vars(self.mod) if not k.startswith("__")) + BUILTIN_NAMES
        self.globals = globals_
        self.cases = make_cases(self.targets, len(self.hostile), globals_, self.fields)

    # -- helpers --

    def restore(self):
        for m, snap, deep in self.saved:
            d = vars(m)
            for k in [k for k in d if k not in snap]:
                del d[k]
            for k, v in snap.items():
                if d.get(k, d) is not v:
                    d[k] = v
            for k, v in deep.items():
                try:
                    same = d[k] == v
                except Exception:
                    same = False
                if not same:
                    d[k] = copy.deepcopy(v)
        if "cv2" in sys.modules:
            sys.modules["cv2"].destroyAllWindows()
        _board_reset(self.mod, self.rng)

    def instance(self, cls):
        """A constructed instance when some plausible arguments construct one,
        else a bare one."""
        if cls not in self.ctor:
            self.ctor[cls] = None
            for args in CTOR_TRIES:
                try:
                    with self.armed():
                        cls(*args)
                    self.ctor[cls] = args
                    break
                except BaseException:
                    continue
        # Constructing (a cascade load, say) costs more than most calls: a
        # prototype made now and then is copied field by field instead.
        proto = self.protos.get(cls)
        if proto is None or self.made % 200 == 0:
            proto = object.__new__(cls)
            if self.ctor[cls] is not None:
                try:
                    with self.armed():
                        proto = cls(*self.ctor[cls])
                except BaseException:
                    pass
            self.protos[cls] = proto
        self.made += 1
        inst = object.__new__(cls)
        for k, v in vars(proto).items():
            if type(v) in (list, dict) or type(v).__name__ == "ndarray":
                v = v.copy()
            inst.__dict__[k] = v
        return inst

    def value(self, table, i):
        return table[i][1]()

    def plausible(self, tg, rng):
        """Arguments for every parameter: a default or a plausible value."""
        defaults = tg.defaults
        out, tags = [], []
        ndef = len(defaults)
        for p in range(tg.nparams):
            di = p - (tg.nparams - ndef)
            if di >= 0 and rng.random() < 0.5:
                out.append(copy.copy(defaults[di]))
                tags.append("<default>")
            else:
                tag, f = rng.choice(self.benign)
                out.append(f())
                tags.append(tag)
        return out, tags

    class armed:
        """The span in which a SIGINT interrupts the call."""
        on = False

        def __enter__(self):
            Worker.armed.on = True

        def __exit__(self, *exc):
            Worker.armed.on = False

    # -- one case --

    def run(self, case):
        kind, t, a, b = case
        tg = self.targets[t]
        rng = random.Random(zlib.crc32(repr((SEED, kind, t, a, b)).encode()))
        args, tags = self.plausible(tg, rng)
        kwargs = {}
        fn = tg.func
        this = None
        if tg.method:
            this = self.instance(tg.cls)
        if kind == "binding":
            if a == "none":
                args, tags = [], []
            elif a == "too-many":
                args, tags = args + [0] * 3, tags + ["0"] * 3
            elif a in ("bogus-kw", "kw-nul", "kw-surrogate", "kw-evil"):
                key = {"bogus-kw": "bogus", "kw-nul": (tg.names[0] if tg.names else "x") + "\x00",
                       "kw-surrogate": "\udc80",
                       "kw-evil": EvilKeyStr(tg.names[0] if tg.names else "x")}[a]
                kwargs[key] = 1
            elif a == "dup-kw" and tg.names:
                kwargs[tg.names[0]] = args[0] if args else 1
                if not args:
                    args, tags = [1], ["1"]
        elif kind in ("args", "kw"):
            args[a] = self.value(self.hostile, b)
            if kind == "kw" and a < len(tg.names):
                kwargs = {tg.names[i]: args[i] for i in range(a, len(args))}
                args = args[:a]
        elif kind == "self":
            if b == -1:
                this = object.__new__(tg.cls)
            elif b == -2:
                this = self.other_instance(tg.cls)
            else:
                this = self.value(self.hostile, b)
        elif kind == "field":
            if this is not None:
                try:
                    setattr(this, a, self.value(self.hostile, b))
                except Exception:
                    pass
        elif kind == "global":
            d = vars(self.mod)
            if b == -1:
                d.pop(a, None)
            else:
                d[a] = self.value(self.hostile, b)
        elif kind == "mix":
            args = [f() for _, f in self.mix(tg, a)]
        return self.call(fn, this, args, kwargs, tg)

    def mix(self, tg, seed):
        """Positional values all drawn, hostile and plausible ones mixed."""
        r = random.Random(seed)
        n = r.randrange(0, tg.nparams + 2)
        return [r.choice(self.hostile if r.random() < 0.6 else self.benign) for _ in range(n)]

    def other_instance(self, cls):
        for tg in self.targets:
            if tg.cls is not None and tg.cls is not cls and not issubclass(tg.cls, cls):
                return self.instance(tg.cls)
        return object()

    def call(self, fn, this, args, kwargs, tg):
        if tg is not None and tg.method is None and tg.cls is not None:
            pass  # the class itself is called
        elif this is not None or (tg is not None and tg.method):
            args = [this] + list(args)
        try:
            with self.armed():
                fn(*args, **kwargs)
            return "ok"
        except BaseException as e:
            return _outcome(e)

    def describe(self, case):
        kind, t, a, b = case
        tg = self.targets[t]
        name = "%s.%s" % (self.mod.__name__.split(".")[-1], tg.qualname)
        h = lambda i: self.hostile[i][0] if i >= 0 else {-1: "<bare instance>", -2: "<other class>"}[i]
        if kind == "binding":
            return "%s binding:%s" % (name, a)
        if kind in ("args", "kw"):
            pname = tg.names[a] if a < len(tg.names) else "#%d" % a
            return "%s %s %s=%s" % (name, kind, pname, h(b))
        if kind == "self":
            return "%s self=%s" % (name, h(b))
        if kind == "field":
            return "%s field %s=%s" % (name, a, h(b))
        if kind == "global":
            return "%s global %s=%s" % (name, a, "<deleted>" if b == -1 else h(b))
        return "%s mix %s" % (name, ", ".join("=" + t for t, _ in self.mix(tg, a)))


def _outcome(e):
    """The outcome of a call; a few exceptions show a fault in the package."""
    name = type(e).__name__
    if isinstance(e, SystemError):
        text = _text(e)
        # The libraries' own (cv2 has a few) pass through as they are; ours
        # would name a "<function ...>".
        if not re.search(r"<(class|built-in function|built-in method|method) ", text):
            return "FAULT SystemError: %s" % text
    if type(e) is RuntimeError:
        text = _text(e)
        if "C++" in text or "Unable to cast" in text or "pybind11" in text:
            return "FAULT RuntimeError: %s" % text
    return name


def _text(e):
    try:
        return str(e)[:300].replace("\n", " ")
    except BaseException:
        return "<unprintable>"


def worker_main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--shard", type=int, default=0)
    ap.add_argument("--shards", type=int, default=1)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--deadline", type=float, default=0)
    ap.add_argument("--progress-fd", type=int, default=-1)
    ap.add_argument("--target-cap", type=float, default=0,
                    help="seconds one callable may take in all; its later cases are skipped")
    ap.add_argument("--case", type=int, default=-1, help="run this case alone")
    ap.add_argument("--root", default="")
    o = ap.parse_args(argv)

    # vocal closes the standard error stream at import: keep our own copy.
    err = os.fdopen(os.dup(2), "w", buffering=1)
    faulthandler.enable(file=err, all_threads=True)
    faulthandler.register(signal.SIGUSR1, file=err, all_threads=True)
    progress = os.fdopen(o.progress_fd, "w", buffering=1) if o.progress_fd >= 0 else err

    def on_sigint(signum, frame):
        if Worker.armed.on:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    root = o.root or tempfile.mkdtemp(prefix="ctl-fuzz-")

    def leave():
        # os._exit runs no clean-up: a root made here goes first. From inside
        # it, so that the sandbox's check sees every name it removes there.
        if not o.root:
            os.chdir(root)
            shutil.rmtree(root, ignore_errors=True)
        os._exit(0)

    if o.progress_fd < 0:  # run alone (a replay): the environment the parent gives a worker
        env = _env(root)
        os.environ.clear()
        os.environ.update(env)
    os.makedirs(os.path.join(root, "work"), exist_ok=True)
    os.chdir(os.path.join(root, "work"))
    w = Worker(o.module, root)
    _audit(root)
    print("N %d" % len(w.cases), file=progress)
    if o.case >= 0:
        case = w.cases[o.case]
        print("S %d %s" % (o.case, w.describe(case)), file=progress)
        print("D %d %s" % (o.case, w.run(case)), file=progress)
        leave()
    spent = {}
    ran = 0
    for i in range(o.start, len(w.cases)):
        if i % o.shards != o.shard:
            continue
        # A worker that got ready late (a slow or busy machine) still runs
        # its first cases: the time share bounds the run, not its start.
        if o.deadline and time.time() > o.deadline and ran >= MIN_CASES:
            break
        ran += 1
        case = w.cases[i]
        if o.target_cap and spent.get(case[1], 0) > o.target_cap:
            continue  # a loop that waits by design has had its share
        print("S %d %s" % (i, w.describe(case)), file=progress)
        t0 = time.monotonic()
        try:
            out = w.run(case)
        except BaseException as e:  # in the harness around the call
            out = _outcome(e)
        spent[case[1]] = spent.get(case[1], 0) + time.monotonic() - t0
        try:
            w.restore()
        except BaseException:
            pass
        print("D %d %s" % (i, out), file=progress)
    print("E", file=progress)
    progress.flush()
    leave()


# ---- the parent ---------------------------------------------------------------------------


class Known:
    """A fault found and not yet mended: matching crashes or hangs are
    counted but do not fail the run. With strict, a run in which matching
    calls all ended well fails, so the entry gets removed."""

    def __init__(self, pattern, kind, reason, strict=False):
        self.pattern = re.compile(pattern)
        self.kind = kind
        self.reason = reason
        self.strict = strict
        self.faults = 0
        self.clean = 0


class Report:
    def __init__(self, module):
        self.module = module
        self.cases = 0
        self.total = 0
        self.outcomes = {}
        self.failures = []
        self.known = []
        self.restarts = 0
        self.cost = {}

    def summary(self):
        top = sorted(self.outcomes.items(), key=lambda kv: -kv[1])[:8]
        slow = sorted(self.cost.items(), key=lambda kv: -kv[1])[:4]
        return "%s: %d of %d cases, %d restarts; %s; slowest: %s" % (
            self.module, self.cases, self.total, self.restarts,
            ", ".join("%s %d" % kv for kv in top), ", ".join("%s %.1fs" % kv for kv in slow))


def _env(root):
    """A worker's environment (the parent's side, or a replay's)."""
    # No settings of this machine; web services on a closed port here.
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    closed = "127.0.0.1:9"
    extra = {"OPENCV_LOG_LEVEL": os.environ.get("OPENCV_LOG_LEVEL", "ERROR"),
             "PYGAME_HIDE_SUPPORT_PROMPT": "1", "HOME": home,
             "CONTROL_VOCAL_DUI_HOST": closed,
             "CONTROL_VOCAL_CHAT_URL": "http://%s/api.php" % closed,
             "CONTROL_VOCAL_TIMEOUT": "1", "CONTROL_AIP_TIMEOUT": "1"}
    for k in ("TOKEN", "ASR", "TTS"):
        extra["CONTROL_AIP_%s_URL" % k] = "http://%s/%s" % (closed, k.lower())
    return child_env(extra, settings=root)


class _Shard:
    def __init__(self, index):
        self.index = index
        self.proc = None
        self.current = None   # (case, description, started, interrupted)
        self.buf = b""
        self.ended = False
        self.err_path = None
        self.fd = None


def replay_command(module, case):
    """A shell command that runs one case alone, as printed, from any folder."""
    env = {"CTL_FUZZ_SEED": str(SEED), "SDL_AUDIODRIVER": "dummy", "PYTHONPATH": CHILD_PATH}
    # What a sanitizer build needs to load at all, and the time limits.
    for k in ("CTL_BUILD", "CTL_FUZZ_TIMEOUT_SCALE", "CTL_TIME_SCALE", "LD_PRELOAD", "ASAN_OPTIONS",
              "UBSAN_OPTIONS", "PYTHONMALLOC"):
        if k in os.environ:
            env[k] = os.environ[k]
    return " ".join(["env"] + ["%s=%s" % (k, shlex.quote(v)) for k, v in env.items()] + [
        "xvfb-run", "-a", sys.executable, os.path.abspath(__file__), "--module", module,
        "--case", str(case)])


def run_module(module, seconds, jobs, tmpdir, known=()):
    """Fuzzes one module with `jobs` workers for about `seconds`."""
    rep = Report(module)
    deadline = time.time() + seconds
    shards = [_Shard(i) for i in range(jobs)]

    def spawn(sh, start):
        r, w = os.pipe()
        root = os.path.join(tmpdir, "%s-%d-%d" % (module, sh.index, start))
        os.makedirs(root, exist_ok=True)
        sh.err_path = os.path.join(root, "stderr.txt")
        with open(sh.err_path, "wb") as err, open(os.devnull, "rb") as nul, \
                open(os.devnull, "wb") as out:
            sh.proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--module", module,
                 "--shard", str(sh.index), "--shards", str(jobs), "--start", str(start),
                 "--deadline", str(deadline), "--progress-fd", str(w), "--root", root,
                 "--target-cap", str(max(2.0, seconds * 0.15))],
                stdin=nul, stdout=out, stderr=err, pass_fds=(w,), env=_env(root),
                start_new_session=True)
        os.close(w)
        sh.fd = r
        sh.buf = b""
        sh.current = None
        sh.ended = False

    def fail(sh, kind, detail):
        case, desc = sh.current[0], sh.current[1]
        for k in known:
            if k.kind == kind and k.pattern.search(desc):
                k.faults += 1
                rep.known.append("%s %s (%s)" % (kind, desc, k.reason))
                return
        rep.failures.append(
            "%s in %s (case %d)\n  %s\n  replay: %s\n%s" % (
                kind, desc, case, detail, replay_command(module, case),
                _tail(sh.err_path) if kind != "fault" else ""))

    def handle(sh, line):
        tag, _, rest = line.partition(" ")
        if tag == "S":
            i, _, desc = rest.partition(" ")
            sh.current = [int(i), desc, time.monotonic(), False]
            for k in known:
                if k.pattern.search(desc):
                    k.clean += 1
        elif tag == "D":
            i, _, out = rest.partition(" ")
            rep.cases += 1
            if sh.current:
                name = sh.current[1].split(" ")[0]
                rep.cost[name] = rep.cost.get(name, 0) + time.monotonic() - sh.current[2]
            key = out.split(":", 1)[0]
            rep.outcomes[key] = rep.outcomes.get(key, 0) + 1
            if out.startswith("FAULT"):
                fail(sh, "fault", out)
            sh.current = None
        elif tag == "N":
            rep.total = int(rest)
        elif tag == "E":
            sh.ended = True

    def read(sh):
        try:
            data = os.read(sh.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return False
        sh.buf += data
        *lines, sh.buf = sh.buf.split(b"\n")
        for l in lines:
            handle(sh, l.decode("utf-8", "replace"))
        return True

    def finish(sh, kind=None, detail=""):
        """The worker is gone: report its call if it died, go on after it."""
        while read(sh):
            pass
        os.close(sh.fd)
        sh.fd = None
        rc = sh.proc.wait()
        if kind is None and not sh.ended:
            kind, detail = "crash", "worker ended with status %d%s" % (
                rc, " (%s)" % signal.Signals(-rc).name if rc < 0 else "")
        if kind and sh.current is None:
            rep.failures.append("%s outside any call in %s: %s\n%s" % (
                kind, module, detail, _tail(sh.err_path)))
            return
        if kind:
            # A known fault whose call was counted clean must not count so.
            for k in known:
                if k.pattern.search(sh.current[1]):
                    k.clean -= 1
            fail(sh, kind, detail)
            if time.time() < deadline - 1:
                rep.restarts += 1
                spawn(sh, sh.current[0] + 1)
                return
        sh.proc = None

    for sh in shards:
        spawn(sh, 0)
    while any(sh.proc for sh in shards):
        live = [sh for sh in shards if sh.proc]
        ready, _, _ = select.select([sh.fd for sh in live], [], [], 0.02)
        now = time.monotonic()
        for sh in live:
            if sh.fd in ready and not read(sh):
                finish(sh)
                continue
            cur = sh.current
            if cur is None:
                if time.time() > deadline + 30 * SLOW:
                    finish_kill(sh)
                    finish(sh, "hang", "worker stuck outside a call")
                continue
            if not cur[3] and now - cur[2] > CALL_TIMEOUT:
                cur[3] = True
                _signal(sh.proc, signal.SIGINT)
            elif now - cur[2] > CALL_TIMEOUT + HANG_GRACE:
                _signal(sh.proc, signal.SIGUSR1)
                time.sleep(0.5)
                finish_kill(sh)
                finish(sh, "hang", "still running %.1f s after a SIGINT" % HANG_GRACE)
    return rep


def _tail(path, lines=14):
    """The end of a worker's error output, without the drain thread's stack."""
    try:
        with open(path, "rb") as f:
            text = f.read()[-20000:].decode("utf-8", "replace")
    except OSError:
        return ""
    text = re.sub(r"Thread 0x[0-9a-f]+ \(most recent call first\):\n(  File .*\n)*\n?", "", text)
    text = re.sub(r"\nExtension modules:.*", "", text)
    out = [l if len(l) < 200 else l[:200] + "..." for l in text.splitlines() if l.strip()]
    return "\n".join("    | " + l for l in out[-lines:])


def _signal(proc, sig):
    try:
        proc.send_signal(sig)
    except ProcessLookupError:
        pass


def finish_kill(sh):
    try:
        os.killpg(sh.proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    worker_main()
