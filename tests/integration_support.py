"""Child-side helpers of the integration tests. A child process loads
control.integration with a stand-in for vocal, then runs the case against a
recording speech object, time and chassis (or the real gpio chassis on a
pseudo-terminal pair) and prints its findings as JSON on its last line."""
import contextlib
import io
import json
import sys
import time
import traceback
import types

from support import outcome

# vocal closes standard error when it loads: tracebacks go to stdout.
sys.excepthook = lambda *exc: traceback.print_exception(*exc, file=sys.stdout)


class Untouchable(types.ModuleType):
    """The vocal found at import: a run must use the vocal bound at call time."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise AssertionError("the import-time vocal was used: " + name)


def install_fake_vocal():
    mod = Untouchable("control.vocal")
    sys.modules["control.vocal"] = mod
    return mod


def load():
    install_fake_vocal()
    import control.integration as integration
    return integration


def call_text(name, args, kwargs):
    parts = [repr(a) for a in args] + ["%s=%r" % kv for kv in kwargs.items()]
    return "%s(%s)" % (name, ", ".join(parts))


class Console(io.TextIOBase):
    """stdout while the case runs: each printed line joins the call log."""

    def __init__(self, log):
        self.log = log
        self.pending = ""

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            self.log.append("print: " + line)
        return len(text)


class Slow:
    """A failure that comes after a pause: a write that hangs until Ctrl-C
    ends it."""

    def __init__(self, seconds, error):
        self.seconds, self.error = seconds, error


class Recorder:
    """Logs every call in order; `fail` maps "name" or "name#n" (the n-th call
    of that name) to the exception that call raises, or to a Slow one."""

    def __init__(self, fail=None):
        self.log = []
        self.fail = dict(fail or {})
        self.counts = {}

    def __call__(self, name, args, kwargs):
        self.log.append(call_text(name, args, kwargs))
        n = self.counts[name] = self.counts.get(name, 0) + 1
        exc = self.fail.get("%s#%d" % (name, n), self.fail.get(name))
        if isinstance(exc, Slow):
            time.sleep(exc.seconds)
            exc = exc.error
        if exc is not None:
            raise exc


class Chassis:
    def __init__(self, rec):
        self._rec = rec

    def xunxian(self, *a, **k):
        self._rec("xunxian", a, k)

    def car_contr(self, *a, **k):
        self._rec("car_contr", a, k)

    def __getattr__(self, name):
        self._rec("m." + name, (), {})
        raise AttributeError(name)


def fake_vocal(rec, answers):
    answers = list(answers)

    class Vocal:
        def __init__(self, *a, **k):
            rec("Vocal", a, k)

        def tts(self, *a, **k):
            rec("tts", a, k)

        def play_music(self, *a, **k):
            rec("play_music", a, k)

        def my_record(self, *a, **k):
            rec("my_record", a, k)

        def stt(self, *a, **k):
            rec("stt", a, k)
            return answers.pop(0)

    return types.SimpleNamespace(Vocal=Vocal)


def logged(call, rec, injected=()):
    """The outcome of call() with the console recorded: what it returned or
    raised, whether what it raised is an injected error come through as it
    was, and the log."""
    raised = []

    def watched():
        try:
            return repr(call())
        except BaseException as e:
            raised.append(e)
            raise

    with contextlib.redirect_stdout(Console(rec.log)):
        kind, value = outcome(watched)
    if kind == "ok":
        out = {"returned": value}
    else:
        e = raised[0]
        out = {"raised": kind, "message": value,
               "unchanged": any(e is x for x in injected) and e.__context__ is None,
               "context": None if e.__context__ is None else type(e.__context__).__name__}
    out["log"] = rec.log
    return out


def run(integration, answers=(), fail=None, m="record", sleep=None):
    """One call of the case with recording stand-ins for vocal, time and
    (unless another `m` is given) the chassis."""
    rec = Recorder(fail)
    integration.vocal = fake_vocal(rec, answers)
    integration.time = types.SimpleNamespace(
        sleep=sleep or (lambda *a, **k: rec("sleep", a, k)))
    chassis = Chassis(rec) if m == "record" else m
    return logged(lambda: integration.case_line_patrol(chassis), rec, (fail or {}).values())


def real_chassis(integration):
    """A gpio Mecanum_wheel on a pseudo-terminal pair and the board stand-in
    as gpio's import leaves it."""
    from gpio_support import Port
    from RPi import GPIO
    GPIO.reset()
    GPIO.setmode(GPIO.BCM)
    GPIO.setwarnings(False)
    port = Port()
    integration.gpio.serial = port.module()
    return integration.gpio.Mecanum_wheel(), port, GPIO


def report(value):
    print(json.dumps(value, ensure_ascii=False))
