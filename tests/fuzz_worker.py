"""One worker of the fuzz test (tests/test_fuzz.py): imports every module of
the built package, lists every public callable, and calls them with hostile
inputs. Before each call it writes "S <index> <description>" and after it
"E <index>" on the protocol descriptor, so that the parent can name the call
that crashed or hung the process.

    fuzz_worker.py PROTOCOL_FD SHARD SHARDS SEED DEADLINE RESUME_AFTER [MODULE ...]

Cases are listed in the same order in every worker, shuffled by SEED; this
worker runs those whose index is SHARD modulo SHARDS, after RESUME_AFTER,
until the wall-clock DEADLINE (time.time()).
"""
import gc
import importlib
import inspect
import math
import os
import random
import signal
import socket
import sys
import time

import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.abspath(os.environ.get("CONTROL_BUILD") or
                                     os.path.join(os.path.dirname(HERE), "build")), "python", "control")


# ---- hostile values ------------------------------------------------------------------

class Boom(Exception):
    pass


def _boom(*args, **kwargs):
    raise Boom("hostile")


class BadStr:
    __str__ = __repr__ = __format__ = __bytes__ = _boom


class BadEq:
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = object.__hash__


class BadNumber:
    __index__ = __int__ = __float__ = __bool__ = __abs__ = __neg__ = _boom
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _boom
    __truediv__ = __rtruediv__ = __floordiv__ = __mod__ = __rmod__ = _boom


class BadContainer:
    __len__ = __iter__ = __getitem__ = __contains__ = __setitem__ = _boom


def _recursive_list():
    x = [1]
    x.append(x)
    return x


def _readonly(a):
    a.flags.writeable = False
    return a


def values():
    """(description, factory) pairs: made afresh for every call."""
    import numpy as np
    return [
        ("None", lambda: None),
        ("True", lambda: True),
        ("False", lambda: False),
        ("0", lambda: 0),
        ("-1", lambda: -1),
        ("2**31", lambda: 2 ** 31),
        ("-2**63", lambda: -2 ** 63),
        ("2**200", lambda: 2 ** 200),
        ("nan", lambda: math.nan),
        ("inf", lambda: math.inf),
        ("-inf", lambda: -math.inf),
        ("1.5", lambda: 1.5),
        ("''", lambda: ""),
        ("'x'*100000", lambda: "x" * 100000),
        ("lone surrogate", lambda: "\udc80"),
        ("text with a surrogate", lambda: "a\udcff.jpg"),
        ("text with NUL", lambda: "a\x00b"),
        ("chinese text", lambda: "中文"),
        ("b''", lambda: b""),
        ("bytes", lambda: b"\xff\x00" * 8),
        ("[]", lambda: []),
        ("[1, 2, 3]", lambda: [1, 2, 3]),
        ("recursive list", _recursive_list),
        ("()", lambda: ()),
        ("{}", lambda: {}),
        ("{'a': 1}", lambda: {"a": 1}),
        ("object()", object),
        ("BadStr()", BadStr),
        ("BadEq()", BadEq),
        ("BadNumber()", BadNumber),
        ("BadContainer()", BadContainer),
        ("a function", lambda: (lambda *a, **k: None)),
        ("the type int", lambda: int),
        ("empty array", lambda: np.zeros((0,), np.uint8)),
        ("float64 picture", lambda: np.full((8, 8, 3), 0.5)),
        ("read-only picture", lambda: _readonly(np.zeros((8, 8, 3), np.uint8))),
        ("5-d array", lambda: np.zeros((2, 2, 2, 2, 2), np.uint8)),
        ("array of texts", lambda: np.array(["a", "b"])),
        ("array of objects", lambda: np.array([object(), None], dtype=object)),
        ("int8 column", lambda: np.arange(-50, 50, dtype=np.int8)),
        ("numpy nan", lambda: np.float64("nan")),
        ("numpy -1", lambda: np.int64(-1)),
        ("big picture", lambda: np.zeros((1200, 1600, 3), np.uint8)),
        ("grey picture", lambda: np.zeros((30, 40), np.uint8)),
    ]


# The values tried on instance fields and module globals (a smaller set: each
# is tried against several calls).
FIELD_VALUES = ["None", "-1", "2**200", "nan", "lone surrogate", "''", "BadEq()",
                "BadNumber()", "BadContainer()", "read-only picture", "5-d array", "object()"]
GLOBAL_VALUES = ["None", "lone surrogate", "object()", "BadStr()", "-1", "<deleted>"]
KEYWORDS = ["bogus", "\x00", "\udc80", "self\x00"]


# ---- the environment ------------------------------------------------------------------

def no_network():
    """Only the loopback address can be reached from here."""
    real_getaddrinfo, real_connect = socket.getaddrinfo, socket.socket.connect

    def local(host):
        return host in ("127.0.0.1", "localhost", "::1", None) or str(host).startswith("/")

    def getaddrinfo(host, *args, **kwargs):
        if not local(host):
            raise socket.gaierror("no network in the fuzz test")
        return real_getaddrinfo(host, *args, **kwargs)

    def connect(self, address):
        host = address[0] if isinstance(address, tuple) else address
        if not local(host):
            raise OSError("no network in the fuzz test")
        return real_connect(self, address)

    socket.getaddrinfo = getaddrinfo
    socket.socket.connect = connect


class FastTime:
    """gpio's `time`: pauses cost nothing."""

    def __init__(self):
        self.now = 1000.0

    def sleep(self, seconds):
        self.now += float(seconds) if isinstance(seconds, (int, float)) else 0.0

    def time(self):
        return self.now

    def __getattr__(self, name):
        return getattr(time, name)


def module_names(only):
    names = sorted(f.split(".")[0] for f in os.listdir(BUILD)
                   if f.endswith(".so") and not f.startswith("_"))
    return [n for n in names if not only or n in only]


def import_modules(names):
    """Imports the modules with the data roots under the working directory:
    the modules take the Windows road ("win" in the platform) for that, all
    but gpio, which needs the board libraries."""
    mods = {}
    if "gpio" in names or "integration" in names:
        mods["gpio"] = importlib.import_module("control.gpio")
    real = sys.platform
    sys.platform = real + "-win"
    try:
        for n in names:
            if n not in mods:
                mods[n] = importlib.import_module("control." + n)
    finally:
        sys.platform = real
    return {n: mods[n] for n in names}


def set_up_gpio(mods):
    if "gpio" not in mods:
        return None
    sys.path.insert(0, HERE)
    from gpio_support import Port
    g = mods["gpio"]
    g.time = FastTime()
    port = Port()
    g.serial = port.module()
    return port


# ---- the callables and cases -----------------------------------------------------------

def is_ours(v):
    return type(v).__name__ == "cfunction"


def callables(mods):
    """(label, module name, class or None, attribute name, function) in a fixed order."""
    out = []
    for n, m in mods.items():
        for k, v in sorted(vars(m).items()):
            if is_ours(v) and v.__module__ == m.__name__:
                out.append(("%s.%s" % (n, k), n, None, k, v))
        for k, cls in sorted(vars(m).items()):
            if not (isinstance(cls, type) and cls.__module__ == m.__name__):
                continue
            for a in sorted(dir(cls)):
                f = inspect.getattr_static(cls, a, None)
                if is_ours(f):
                    out.append(("%s.%s.%s" % (n, k, a), n, k, a, f))
    return out


def parameters(f):
    code = f.__code__
    return list(code.co_varnames[:code.co_argcount]), code.co_posonlyargcount


def cases(mods):
    vals = [d for d, _ in values()]
    calls = callables(mods)
    out = []
    for label, mod, cls, attr, f in calls:
        names, _ = parameters(f)
        out.append(("none", label))
        out.append(("many", label))
        for key in KEYWORDS:
            out.append(("kw", label, key))
        for vi in range(len(vals)):
            out.append(("all", label, vi))
            for i in range(len(names)):
                out.append(("pos", label, i, vi))
    for mod, m in mods.items():
        own = [c for c in calls if c[1] == mod]
        if not own:
            continue
        # Instance fields set to hostile values, each before a few of the methods.
        for k, cls in sorted(vars(m).items()):
            if not (isinstance(cls, type) and cls.__module__ == m.__name__):
                continue
            methods = [c for c in own if c[2] == k]
            for fi, field in enumerate(FIELDS.get((mod, k), [])):
                for vj, vname in enumerate(FIELD_VALUES):
                    for r in range(3):
                        c = methods[(fi * 5 + vj * 3 + r) % len(methods)]
                        out.append(("field", c[0], field, vname))
        # Module globals rebound or deleted, each before a few of the callables.
        for gi, name in enumerate(sorted(k for k in vars(m) if not k.startswith("__"))):
            for vj, vname in enumerate(GLOBAL_VALUES):
                for r in range(3):
                    c = own[(gi * 7 + vj * 3 + r) % len(own)]
                    out.append(("global", c[0], name, vname))
    return out, {c[0]: c for c in calls}


# Fields of a fresh instance of each class, filled in by prototypes().
FIELDS = {}


def prototypes(mods, port):
    """An instance of every class, made by its constructor where some plain
    arguments are accepted, else a bare instance."""
    protos = {}
    tries = [(), (0,), (1,), ("fuzz.txt",), ("fuzz.txt", "r"), ("fuzz.txt", "a"), (0, 1), ("一二三",)]
    for n, m in mods.items():
        for k, cls in sorted(vars(m).items()):
            if not (isinstance(cls, type) and cls.__module__ == m.__name__):
                continue
            inst = None
            for args in tries:
                try:
                    inst = cls(*args)
                    break
                except Exception:
                    continue
            if inst is None:
                inst = cls.__new__(cls)
            protos[(n, k)] = inst
            FIELDS[(n, k)] = sorted(vars(inst))
    return protos


def fresh(proto):
    """A new instance with the prototype's fields, without its constructor."""
    inst = type(proto).__new__(type(proto))
    inst.__dict__.update(proto.__dict__)
    return inst


# ---- running a case ---------------------------------------------------------------------

def baseline(f, i, names, kind, inst):
    """The value of parameter i when it is not the one under test."""
    defaults = f.__defaults__ or ()
    first_default = len(names) - len(defaults)
    if inst is not None and i == 0:
        return inst
    if i >= first_default:
        return defaults[i - first_default]
    return 0 if kind == 0 else "fuzz"


def describe(case):
    return repr(case)


def run_case(case, table, protos, factories, mods):
    kind, label = case[0], case[1]
    _, mod, cls, attr, f = table[label]
    names, posonly = parameters(f)
    inst = fresh(protos[(mod, cls)]) if cls else None
    b = zlib.crc32(label.encode()) & 1 if kind != "pos" else case[3] & 1
    args = [baseline(f, i, names, b, inst) for i in range(len(names))]
    kwargs = {}
    if kind == "none":
        args = args[:1] if inst is not None else []
    elif kind == "many":
        args += [0, "x", None]
    elif kind == "kw":
        kwargs[case[2]] = 1
    elif kind == "all":
        args = [factories[case[2]]() for _ in names]
    elif kind == "pos":
        i, vi = case[2], case[3]
        v = factories[vi]()
        args[i] = v
        if i >= posonly and vi % 3 == 0:
            # By keyword, with the parameters after it.
            kwargs = dict(zip(names[i:], args[i:]))
            args = args[:i]
    elif kind == "field":
        v = factories[VALUE_INDEX[case[3]]]()
        setattr(inst, case[2], v)
    elif kind == "global":
        g = vars(mods[mod])
        if case[3] == "<deleted>":
            g.pop(case[2], None)
        else:
            g[case[2]] = factories[VALUE_INDEX[case[3]]]()
    f(*args, **kwargs)


VALUE_INDEX = {}


def die_with_parent():
    import ctypes
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    die_with_parent()
    fd, shard, shards, seed = (int(a) for a in sys.argv[1:5])
    deadline, resume_after = float(sys.argv[5]), int(sys.argv[6])
    only = sys.argv[7:]
    proto_out = os.fdopen(fd, "w", buffering=1, encoding="utf-8", errors="backslashreplace")

    no_network()
    names = module_names(only)
    # A module may send descriptor 2 to the null device (vocal does); the
    # parent shows this worker's error output when it fails.
    err = os.dup(2)
    mods = import_modules(names)
    os.dup2(err, 2)
    os.close(err)
    port = set_up_gpio(mods)
    try:
        from RPi import GPIO
    except ImportError:
        GPIO = None
    import cv2

    vals = values()
    factories = [fct for _, fct in vals]
    VALUE_INDEX.update({d: i for i, (d, _) in enumerate(vals)})
    protos = prototypes(mods, port)
    saved = {n: dict(vars(m)) for n, m in mods.items()}
    all_cases, table = cases(mods)
    order = list(range(len(all_cases)))
    random.Random(seed).shuffle(order)
    mine = [idx for pos, idx in enumerate(order) if pos % shards == shard and pos > resume_after]
    if os.environ.get("FUZZ_REPLAY"):
        # The positions in a file, one a line, in that order (to narrow down a failure).
        with open(os.environ["FUZZ_REPLAY"]) as f:
            mine = [order[int(line)] for line in f if line.strip()]
    positions = {idx: pos for pos, idx in enumerate(order)}
    proto_out.write("N %d\n" % len(all_cases))

    # Ctrl-C from the parent is meant for a call that does not end: it is
    # raised only while one runs.
    in_call = [False]

    def on_sigint(signum, frame):
        if in_call[0]:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    done = 0
    last = resume_after
    renew = int(os.environ.get("FUZZ_RENEW", "1500"))
    for idx in mine:
        if time.time() > deadline:
            break
        if done == renew:
            # A fresh process takes over: thousands of windows made and
            # dropped in one process stall the GUI library's X connection.
            proto_out.write("R %d\n" % last)
            proto_out.flush()
            os._exit(0)
        case = all_cases[idx]
        proto_out.write("S %d %s\n" % (positions[idx], describe(case)))
        t0 = time.monotonic()
        try:
            in_call[0] = True
            run_case(case, table, protos, factories, mods)
        except BaseException:  # every outcome but a crash or a hang is fine here
            pass
        finally:
            in_call[0] = False
        for n, m in mods.items():
            g = vars(m)
            g.clear()
            g.update(saved[n])
        done += 1
        if done % 40 == 0:
            # Windows go, and their events are handled, as a script's delay would.
            cv2.destroyAllWindows()
            cv2.waitKey(1)
            if GPIO is not None and hasattr(GPIO, "reset"):
                GPIO.reset()
                GPIO.setmode(GPIO.BCM)
                GPIO.setwarnings(False)
            gc.collect()
        proto_out.write("E %d %.4f\n" % (positions[idx], time.monotonic() - t0))
        last = positions[idx]
    proto_out.write("D %d\n" % done)
    proto_out.flush()
    os._exit(0)  # the modules' objects need no orderly exit here


if __name__ == "__main__":
    main()
