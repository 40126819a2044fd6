"""integration: the line-patrol case. Each test runs in a child process that
loads control.integration with a stand-in vocal (the real one closes
standard error) and reports what the case did as JSON."""
import json
import textwrap

import pytest

from gpio_support import PYTHONS_HANDLER_AGAIN, SIGINT_SET_AGAIN, STOP, frame

QUESTION = "tts('寻线完毕请问接下来要做什么', 'audio')"
PATROL = ["xunxian(0, 1)", "car_contr(150, 0, 0)", "sleep(2)", "car_contr(0, 0, 0)"]
CLOSING = ["tts('程序结束', 'audio')", "play_music('audio')"]


def ask(printed):
    return [QUESTION, "play_music('audio')", "my_record(3, 'speech')", "stt('speech')",
            "print: " + printed, "stt('speech')", "stt('speech')"]


def expand(plan):
    """"P": a patrol, "A:text": a pass that prints text, "C": the closing."""
    log = ["Vocal()"]
    for step in plan:
        log += PATROL if step == "P" else CLOSING if step == "C" else ask(step[2:])
    return log


@pytest.fixture
def child(run_py):
    def run(body, timeout=60):
        code = "import sys\nfrom integration_support import *\n" + textwrap.dedent(body)
        res = run_py(code, env={"PYGAME_HIDE_SUPPORT_PROMPT": "1"}, check=False,
                     timeout=timeout)
        assert res.returncode == 0, res.stdout + res.stderr
        return json.loads(res.stdout.splitlines()[-1])

    return run


def run_cases(child, cases):
    """Runs the case once per entry: keyword arguments of run(), as source. An
    interrupt that a clean-up dropped and the layer raises again later does
    not end the child."""
    return child("from gpio_support import late_interrupts\nintegration = load()\n"
                 "with late_interrupts():\n    got = [\n%s]\nreport(got)" %
                 "".join("        run(integration, %s),\n" % c for c in cases))


# ---- the module --------------------------------------------------------------------------


def test_module_loads_its_siblings_in_order_and_has_only_its_names(child):
    got = child("""
        import importlib.abc, importlib.machinery
        seen = []

        class Watch(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                seen.append(name)
                if name == "control.vocal":  # served here, loaded as a sub-module
                    return importlib.machinery.ModuleSpec(name, Loader())
                return None

        class Loader(importlib.abc.Loader):
            def create_module(self, found):
                return Untouchable(found.name)

            def exec_module(self, module):
                pass

        sys.meta_path.insert(0, Watch())
        import control.integration as integration
        import control
        report({
            "seen": seen,
            "names": sorted(vars(integration)),
            "bound": [integration.vocal is sys.modules["control.vocal"],
                      integration.gpio is sys.modules["control.gpio"],
                      integration.perception is sys.modules["control.perception"],
                      integration.time is sys.modules["time"],
                      control.vocal is integration.vocal],
            "docs": [integration.__doc__, integration.case_line_patrol.__doc__],
        })
    """)
    # Each name inside the package first ("control.control"), then top level;
    # the siblings' own imports left out.
    mine = {"control.control", "control.vocal", "control.gpio", "control.perception"}
    assert [n for n in got["seen"] if n in mine] == [
        "control.control", "control.vocal", "control.control", "control.gpio",
        "control.control", "control.perception"]
    assert got["seen"][-1] == "control.time"  # time last, and the top-level one bound
    assert got["names"] == ["__doc__", "__file__", "__loader__", "__name__", "__package__",
                            "__spec__", "case_line_patrol", "gpio", "perception", "time", "vocal"]
    assert got["bound"] == [True] * 5
    assert got["docs"] == [None, None]


def test_a_sibling_that_fails_to_load_fails_the_import_with_its_own_error(child):
    got = child("""
        import importlib.abc, importlib.machinery

        class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, name, path, target=None):
                if name == "control.vocal":
                    return importlib.machinery.ModuleSpec(name, self)
                return None

            def create_module(self, found):
                return None

            def exec_module(self, module):
                import aip_missing_library  # noqa: F401

        sys.meta_path.insert(0, Broken())
        try:
            import control.integration
        except ImportError as e:
            err = [type(e).__name__, e.name]
        report({"err": err, "loaded": sorted(n for n in sys.modules if n.startswith("control."))})
    """)
    assert got["err"] == ["ModuleNotFoundError", "aip_missing_library"]
    assert got["loaded"] == []


def test_call_form_is_one_positional_argument(child):
    got = child("""
        integration = load()

        def case_line_patrol(m, /):
            pass

        rec = Recorder()
        integration.vocal = fake_vocal(rec, [])
        texts = []
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"m": 1}), ((1,), {"m": 1})]:
            for f in (integration.case_line_patrol, case_line_patrol):
                try:
                    f(*args, **kwargs)
                    texts.append("no error")
                except TypeError as e:
                    texts.append(str(e))
        report({"texts": texts, "log": rec.log})
    """)
    expected = [
        "case_line_patrol() missing 1 required positional argument: 'm'",
        "case_line_patrol() takes 1 positional argument but 2 were given",
        "case_line_patrol() got some positional-only arguments passed as keyword arguments: 'm'",
        "case_line_patrol() got some positional-only arguments passed as keyword arguments: 'm'",
    ]
    assert got["texts"] == [t for t in expected for _ in (0, 1)]  # as the interpreter's own
    assert got["log"] == []  # no Vocal was made


# ---- the dialogue ------------------------------------------------------------------------


def answers(*passes):
    """One pass: one text for all three recognitions, or the three texts."""
    texts = []
    for p in passes:
        texts += [p] * 3 if isinstance(p, str) else list(p)
    return repr(texts)


DIALOGUES = [
    # one pass: the answer ends it
    (["结束"], ["P", "A:结束", "C"]),
    # continue, then end: two patrols
    (["继续", "结束"], ["P", "A:继续", "P", "A:结束", "C"]),
    # three passes; an answer with neither character asks again without moving
    (["继续", "嗯", "结束"], ["P", "A:继续", "P", "A:嗯", "A:结束", "C"]),
    # both characters: the end wins, no further patrol
    (["继续结束"], ["P", "A:继续结束", "C"]),
    # printed from the first recognition, patrol from the second, end from the third
    ([("结束吧", "继续", "不"), ("继续", "不", "结束")],
     ["P", "A:结束吧", "P", "A:继续", "C"]),
    ([("继续", "好", "好"), ("好", "继续", "结束")], ["P", "A:继续", "A:好", "C"]),
    # failed recognitions ask again without moving
    (["语音识别失败", "没有连接网络", "继续", "结"],
     ["P", "A:语音识别失败", "A:没有连接网络", "A:继续", "P", "A:结", "C"]),
]


def test_dialogues(child):
    got = run_cases(child, ["answers=%s" % answers(*a) for a, _ in DIALOGUES])
    for (_, plan), out in zip(DIALOGUES, got):
        assert out == {"returned": "None", "log": expand(plan)}


# ---- errors --------------------------------------------------------------------------------

STEPS = ["xunxian", "car_contr#1", "sleep", "car_contr#2"]


@pytest.mark.parametrize("error", ["RuntimeError('sensor gone')", "KeyboardInterrupt()"])
def test_a_failing_patrol_step_stops_the_chassis_and_reraises(child, error):
    cases = ["fail={%r: %s}" % (step, error) for step in STEPS]
    # the second patrol fails; the stop of the first is behind it
    cases.append("answers=%s, fail={'xunxian#2': %s}" % (answers("继续"), error))
    got = run_cases(child, cases)
    raised = error.split("(")[0]
    for i, out in enumerate(got[:4]):
        assert out["raised"] == raised and out["unchanged"], out
        assert out["log"] == ["Vocal()"] + PATROL[:i + 1] + ["car_contr(0, 0, 0)"]
    assert got[4]["raised"] == raised and got[4]["unchanged"]
    assert got[4]["log"] == expand(["P", "A:继续"]) + ["xunxian(0, 1)", "car_contr(0, 0, 0)"]


def test_a_stop_that_fails_itself_does_not_hide_the_cause(child):
    got = run_cases(child, [
        "fail={'sleep': KeyboardInterrupt(), 'car_contr#2': OSError(5, 'line down')}",
        # Ctrl-C ends every try of a stop that hangs a quarter of a second:
        # given up once it has been under way for a second, and the
        # interrupt goes on with the cause behind it
        "fail={'xunxian': ValueError('x'), 'car_contr': Slow(0.25, KeyboardInterrupt())}",
        # three presses close together: the stop goes out at the fourth try
        "fail={'xunxian': ValueError('x'), 'car_contr#1': KeyboardInterrupt(), "
        "'car_contr#2': KeyboardInterrupt(), 'car_contr#3': KeyboardInterrupt()}",
        # Ctrl-C in the stop, whose next try fails otherwise: the interrupt
        # still goes on, that failure behind it
        "fail={'xunxian': ValueError('x'), 'car_contr#1': KeyboardInterrupt(), "
        "'car_contr#2': OSError(5, 'line down')}",
    ])
    assert got[0]["raised"] == "KeyboardInterrupt" and got[0]["unchanged"]
    assert got[0]["log"] == ["Vocal()"] + PATROL[:3] + ["car_contr(0, 0, 0)"]
    # Three tries take at least three quarters of a second, four a second.
    assert got[1]["raised"] == "KeyboardInterrupt" and got[1]["context"] == "ValueError"
    stops = len(got[1]["log"]) - 2
    assert stops in (3, 4) and got[1]["log"] == ["Vocal()", "xunxian(0, 1)"] + [
        "car_contr(0, 0, 0)"] * stops
    assert got[2]["raised"] == "KeyboardInterrupt" and got[2]["context"] == "ValueError"
    assert got[2]["log"] == ["Vocal()", "xunxian(0, 1)"] + ["car_contr(0, 0, 0)"] * 4
    assert got[3]["raised"] == "KeyboardInterrupt" and got[3]["context"] == "OSError"
    assert got[3]["log"] == ["Vocal()", "xunxian(0, 1)"] + ["car_contr(0, 0, 0)"] * 2


def test_a_ctrl_c_inside_the_stop_sends_it_again(child):
    # A second Ctrl-C lands in the stop itself: the stop is sent again, and
    # the error that goes on is the first interrupt, with the error it
    # interrupted behind it.
    got = run_cases(child, [
        "fail={'sleep': KeyboardInterrupt(), 'car_contr#2': KeyboardInterrupt()}",
        "fail={'xunxian': RuntimeError('x'), 'car_contr#1': KeyboardInterrupt(), "
        "'car_contr#2': KeyboardInterrupt()}",
    ])
    assert got[0]["raised"] == "KeyboardInterrupt" and got[0]["unchanged"]
    assert got[0]["log"] == ["Vocal()"] + PATROL[:3] + ["car_contr(0, 0, 0)"] * 2
    assert got[1]["raised"] == "KeyboardInterrupt" and got[1]["context"] == "RuntimeError"
    assert got[1]["log"] == ["Vocal()", "xunxian(0, 1)"] + ["car_contr(0, 0, 0)"] * 3


def test_errors_elsewhere_end_the_call_without_a_closing(child):
    got = run_cases(child, [
        # no Vocal: nothing moves
        "fail={'Vocal': OSError('no audio device')}",
        # no network for the question, after a patrol
        "fail={'tts': ConnectionError('no network')}",
        "fail={'play_music': RuntimeError('not an mp3')}",
        "fail={'my_record': KeyboardInterrupt()}",
        # no network for the closing
        "answers=%s, fail={'tts#2': ConnectionError('no network')}" % answers("结束"),
        # no chassis at all
        "m=None",
    ])
    for out in got:
        assert "returned" not in out
    assert [o["raised"] for o in got] == [
        "OSError", "ConnectionError", "RuntimeError", "KeyboardInterrupt", "ConnectionError",
        "AttributeError"]
    assert all(o["unchanged"] for o in got[:5])
    assert got[0]["log"] == ["Vocal()"]
    question = expand(["P"]) + [QUESTION]
    assert got[1]["log"] == question
    assert got[2]["log"] == question + ["play_music('audio')"]
    assert got[3]["log"] == question + ["play_music('audio')", "my_record(3, 'speech')"]
    assert got[4]["log"] == expand(["P", "A:结束"]) + ["tts('程序结束', 'audio')"]
    assert got[5]["message"] == "'NoneType' object has no attribute 'xunxian'"
    assert got[5]["log"] == ["Vocal()"]


# ---- the real chassis on a pseudo-terminal pair ------------------------------------------

FORWARD_150 = "55 0E 01 01 00 96 00 00 00 00 00 00 01 FC"


def test_patrols_on_the_real_chassis(child):
    got = child("""
        integration = load()
        m, port, GPIO = real_chassis(integration)
        # both sensors on the line for three passes, then both off it for good
        GPIO.set_input(16, [1, 1, 1, 0])
        GPIO.set_input(12, [1, 1, 1, 0])
        sent = []
        out = run(integration, answers=%s, m=m,
                  sleep=lambda s: sent.append([repr(s)] + port.frames()))
        out["sent"] = sent + [port.frames()]
        report(out)
    """ % answers("继续", "结束"))
    assert got["returned"] == "None"
    assert got["log"] == expand(["A:继续", "A:结束", "C"])
    assert got["sent"] == [
        # line following to its end, then forward; two seconds later the stop
        ["2", frame(300, 0, 0), STOP, FORWARD_150],
        # the second patrol: both already off the line and stopped, so no frame from it
        ["2", STOP, FORWARD_150],
        [STOP],
    ]


@pytest.mark.parametrize("after", [False, True], ids=["before its bytes", "once they left"])
def test_a_ctrl_c_lost_in_the_closing_stop_ends_the_case(child, after):
    # Python loses the KeyboardInterrupt in a finaliser during the patrol's
    # closing stop: the case still ends there, and asks nothing, nor drives
    # again.
    got = child("""
        from gpio_support import lose_a_ctrl_c
        integration = load()
        m, port, GPIO = real_chassis(integration)
        GPIO.set_input(16, [1, 1, 1, 0])
        GPIO.set_input(12, [1, 1, 1, 0])
        real_write = m.ser.write
        writes = []

        def write(data):
            writes.append(data)
            if len(writes) == 4 and not %r:
                lose_a_ctrl_c()
            n = real_write(data)
            if len(writes) == 4 and %r:
                lose_a_ctrl_c()
            return n

        m.ser.write = write
        out = run(integration, answers=%s, m=m)
        out["frames"] = port.frames()
        report(out)
    """ % (after, after, answers("继续", "结束")))
    assert got["raised"] == "KeyboardInterrupt" and got["log"] == ["Vocal()", "sleep(2)"]
    assert got["frames"] == [frame(300, 0, 0), STOP, FORWARD_150, STOP]


def patrols(child, rows):
    """The case on the real chassis once per row (trigger, when, pressed_at):
    the learner's car_contr runs the trigger (see running_in_car_contr) and
    swallows everything in a stop command; the pressed_at-th stop frame's
    write takes a Ctrl-C. The line follower's sensors take a Ctrl-C at their
    third read when pressed_at is 1 (the line follower's own stop), and
    leave the line at their fourth otherwise."""
    return child("""
        import signal
        from gpio_support import (STOP, Port, as_a_script_has_it, ctrl_c_here,
                                  press_in_the_first_stop, running_in_car_contr)
        integration = load()
        gpio = integration.gpio
        from RPi import GPIO

        out = []
        for trigger, when, pressed_at in %r:
            following = pressed_at == 1
            state = {"reads": 0}

            def left(state=state, following=following):
                state["reads"] += 1
                if state["reads"] == 3 and following:
                    ctrl_c_here()
                return 1 if following or state["reads"] < 4 else 0

            class Patrolling(running_in_car_contr(gpio, trigger, when)):
                def xunxian(self, *a, state=state):
                    try:
                        return super().xunxian(*a)
                    finally:
                        state["stops while following"] = len(state["stops"])

            GPIO.reset()
            GPIO.setmode(GPIO.BCM)
            GPIO.setwarnings(False)
            GPIO.set_input(16, left)
            GPIO.set_input(12, lambda state=state, following=following:
                           1 if state["reads"] < 4 or following else 0)
            port = Port()
            gpio.serial = port.module()
            m = Patrolling()
            state["stops"] = press_in_the_first_stop(m, STOP, pressed_at)
            with as_a_script_has_it() as after:
                one = run(integration, answers=%s, m=m)
            one["frames"] = port.frames()
            one["following"] = state["stops while following"]
            one["handler"] = after == [signal.default_int_handler]
            m.ser.close()
            port.close()
            out.append(one)
        report(out)
    """ % (rows, answers("结束")))


def test_presses_stay_counted_whatever_sets_the_handler_again(child):
    # For each of what sets SIGINT's handler again (run by the learner's
    # car_contr before its first frame), a press that its bare except
    # swallows in a stop command: in the line follower's stop after a Ctrl-C
    # in the following, and in the case's closing stop, the last command of a
    # drive that ended well. The stop goes out again, and the case ends: the
    # line follower sends its own again (the case's stop then finds the
    # chassis stopped).
    got = patrols(child, [(t, "first", at) for t in SIGINT_SET_AGAIN for at in (1, 2)])
    assert len(got) == 8
    for following, closing in zip(got[::2], got[1::2]):
        assert following["raised"] == "KeyboardInterrupt" and following["context"] is None
        assert following["frames"] == [frame(300, 0, 0), STOP]
        assert following["following"] == 2
        assert closing["raised"] == "KeyboardInterrupt" and closing["context"] is None
        # (the built-in data set prints as it loads)
        assert [e for e in closing["log"] if not e.startswith("print: ")] == ["Vocal()",
                                                                              "sleep(2)"]
        assert closing["frames"] == [frame(300, 0, 0), STOP, FORWARD_150, STOP]
        assert closing["following"] == 1
        assert following["handler"] and closing["handler"]


def test_a_press_swallowed_after_pythons_handler_is_back_still_stops(child):
    # Python's own handler set again in the learner's car_contr, in each stop
    # command or in every command: the press its bare except swallows in the
    # case's closing stop went uncounted, and still the stop goes out last.
    rows = [(t, when, 2) for t in PYTHONS_HANDLER_AGAIN for when in ("stop", "every")]
    got = patrols(child, rows)
    for row, one in zip(rows, got):
        # (each stop may go out again, once)
        frames = one["frames"]
        assert frames[:2] == [frame(300, 0, 0), STOP] and FORWARD_150 in frames, (row, frames)
        assert frames[-1] == STOP and len(frames) <= 6, (row, frames)
        assert one["handler"], row


def test_ctrl_c_on_the_real_chassis_stops_it(child):
    got = child("""
        import time
        from gpio_support import ctrl_c_after
        integration = load()
        m, port, GPIO = real_chassis(integration)
        GPIO.set_input(16, 1)
        GPIO.set_input(12, 1)   # never both 0: only Ctrl-C ends the line following
        with ctrl_c_after(0.3):
            following = run(integration, m=m)
        following["frames"] = port.frames()
        GPIO.set_input(16, 0)
        GPIO.set_input(12, 0)
        started = time.monotonic()
        with ctrl_c_after(0.3):
            waiting = run(integration, m=m, sleep=time.sleep)   # the real two seconds
        waiting["seconds"] = time.monotonic() - started
        waiting["frames"] = port.frames()
        report([following, waiting])
    """)
    following, waiting = got
    for out in got:
        assert out["raised"] == "KeyboardInterrupt" and out["log"] == ["Vocal()"]
    assert following["frames"] == [frame(300, 0, 0), STOP]
    assert waiting["frames"] == [FORWARD_150, STOP]
    assert waiting["seconds"] < 1.5


def test_a_ctrl_c_inside_the_stop_write_on_the_real_chassis(child):
    # The stop's own write is interrupted before its bytes go out (pyserial
    # checks for signals there): the chassis no longer knows what the
    # controller holds, and the stop goes out on the next try.
    got = child("""
        integration = load()
        m, port, GPIO = real_chassis(integration)
        GPIO.set_input(16, 0)
        GPIO.set_input(12, 0)
        real_write = m.ser.write
        stops = []

        def write(data):
            if data == bytes.fromhex(%r) and not stops:
                stops.append(data)
                raise KeyboardInterrupt
            return real_write(data)

        m.ser.write = write
        from gpio_support import late_interrupts
        with late_interrupts():
            out = run(integration, m=m, fail={"sleep": KeyboardInterrupt()})
        out["frames"] = port.frames()
        out["memory"] = [integration.gpio.old_fb, integration.gpio.old_lr,
                         integration.gpio.old_tn]
        report(out)
    """ % STOP)
    assert got["raised"] == "KeyboardInterrupt" and got["unchanged"]
    assert got["frames"] == [FORWARD_150, STOP]
    assert got["memory"] == [0, 0, 0]


# ---- end to end: the real gpio on a pty, the real vocal on local services -----------------


def test_end_to_end(tmp_path):
    import urllib.parse
    import vocal_support as vs

    ca = vs.TestCA(tmp_path / "ca")
    ok = {"err_no": 0, "err_msg": "success.", "sn": "1"}
    with vs.SpeechService() as speech, vs.DuiService(tls=ca) as dui, \
            vs.Microphone(tmp_path) as mic:
        dui.body = open(vs.make_mp3(tmp_path / "q.mp3", seconds=0.3), "rb").read()
        # three recognitions per pass: "继续" all through the first, then "结束"
        speech.asr_answers = [dict(ok, result=["继续"])] * 3 + [dict(ok, result=["结束"])]
        env = vs.vocal_env(tmp_path, speech=speech, dui=dui, mic=mic, ca=ca)
        res = vs.run_vocal(r"""
import json, wave
from integration_support import real_chassis
before = set(os.listdir(vocal.audio_path))
import control.integration as integration
m, port, GPIO = real_chassis(integration)
GPIO.set_input(16, [1, 1, 0])
GPIO.set_input(12, [1, 1, 0])
returned = integration.case_line_patrol(m)
new = sorted(set(os.listdir(vocal.audio_path)) - before)
wavs = []
for name in new:
    if name.endswith(".wav"):
        with wave.open(vocal.audio_path + name) as w:
            wavs.append([w.getnchannels(), w.getsampwidth(), w.getframerate()])
print(json.dumps({"same_vocal": integration.vocal is vocal, "returned": repr(returned),
                  "new": new, "wavs": wavs, "frames": port.frames()}))
""", env, tmp_path, timeout=60)
    assert res.returncode == 0, res.stdout
    lines = res.stdout.splitlines()
    assert lines[:-1] == ["开始录音,请说话......", "录音结束!", "继续",
                          "开始录音,请说话......", "录音结束!", "结束"]
    got = json.loads(lines[-1])
    assert got["same_vocal"] and got["returned"] == "None"
    # two patrols: the line followed to its end, forward, stop; then, already
    # off the line, only forward and stop
    assert got["frames"] == [frame(300, 0, 0), STOP, FORWARD_150, STOP, FORWARD_150, STOP]
    mp3 = [n for n in got["new"] if n.endswith(".mp3")]
    wav = [n for n in got["new"] if n.endswith(".wav")]
    assert len(mp3) == 3 and all(n[5:-4].isdigit() and n.startswith("audio") for n in mp3)
    assert len(wav) == 2 and all(n[6:-4].isdigit() and n.startswith("speech") for n in wav)
    assert len(got["new"]) == 5
    assert got["wavs"] == [[1, 2, 16000]] * 2
    texts = [urllib.parse.parse_qs(r.query)["text"][0] for r in dui.requests]
    assert texts == ["寻线完毕请问接下来要做什么"] * 2 + ["程序结束"]
    assert len(speech.audio) == 6
