"""gpio: import-time work, tables, classes, the IO port, the infrared sensor
and the other board devices, on the board stand-in."""
import json

import pytest

from gpio_support import calls

pytestmark = pytest.mark.usefixtures("watchdog")

GLOBALS = ["time", "sys", "system_platform", "serial", "Adafruit_DHT", "GPIO", "Adafruit_PCA9685",
           "old_fb", "old_lr", "old_tn", "IO2GPIO", "PWM2GPIO", "UW_IO", "Io", "IoToPwm", "PWM",
           "CSB", "Beep", "Led", "TempHump", "HongWai", "servo", "Mecanum_wheel"]
BOARD_LIBS = ["serial", "Adafruit_DHT", "GPIO", "Adafruit_PCA9685"]
DEVICES = ["Io", "IoToPwm", "PWM", "CSB", "Beep", "Led", "TempHump", "HongWai"]


# ---- import ---------------------------------------------------------------------------


def test_import_binds_board_libraries_and_sets_bcm(run_py, tmp_path):
    res = run_py(r"""
import json, sys
import control.gpio as g
from RPi import GPIO
import serial
print(json.dumps({
    "names": [k for k in vars(g) if not k.startswith("__")],
    "doc": g.__doc__,
    "platform": g.system_platform == sys.platform,
    "libs": [g.serial is serial, g.GPIO is GPIO, g.Adafruit_DHT.__name__, g.Adafruit_PCA9685.__name__],
    "board": [GPIO.getmode() == GPIO.BCM, GPIO.warnings_on(), [e[1] for e in GPIO.events()]],
    "memory": [g.old_fb, g.old_lr, g.old_tn],
}))
""", cwd=tmp_path)
    got = json.loads(res.stdout)
    assert got["names"] == GLOBALS
    assert got["doc"] == "\n这是用来控制硬件的源码程序\n"
    assert got["platform"]
    assert got["libs"] == [True, True, "Adafruit_DHT", "Adafruit_PCA9685"]
    # BCM and warnings off before any class is used, and no pin touched.
    assert got["board"] == [True, False, ["setmode", "setwarnings"]]
    assert got["memory"] == [0, 0, 0]
    assert res.stderr == ""


@pytest.mark.parametrize("platform", ["win32", "cygwin", "darwin"])
def test_import_without_board_libraries_where_platform_says_win(run_py, tmp_path, platform):
    res = run_py(r"""
import json, sys
sys.platform = %r
import control.gpio as g
out = {"names": [k for k in vars(g) if not k.startswith("__")],
       "rpi": "RPi.GPIO" in sys.modules, "io0": g.IO2GPIO[0], "errors": []}
for expr in ["g.Io(0)", "g.Mecanum_wheel()", "g.PWM(0)", "g.HongWai(1)", "g.servo(2)",
             "g.CSB(1)", "g.Io(9)"]:
    try:
        eval(expr)
        out["errors"].append(None)
    except Exception as e:
        out["errors"].append([type(e).__name__, str(e)])
print(json.dumps(out))
""" % platform, cwd=tmp_path)
    got = json.loads(res.stdout)
    assert got["names"] == [n for n in GLOBALS if n not in BOARD_LIBS]
    assert got["rpi"] is False
    assert got["io0"] == 16
    assert got["errors"] == [
        ["NameError", "name 'GPIO' is not defined"],
        ["NameError", "name 'serial' is not defined"],
        ["NameError", "name 'Adafruit_PCA9685' is not defined"],
        ["NameError", "name 'GPIO' is not defined"],
        ["NameError", "name 'GPIO' is not defined"],
        ["NameError", "name 'GPIO' is not defined"],
        ["KeyError", "9"],
    ]


def test_a_missing_board_library_ends_the_import_before_the_pins_are_touched(run_py, tmp_path):
    res = run_py(r"""
import sys
sys.modules["Adafruit_PCA9685"] = None
try:
    import control.gpio
except ImportError as e:
    print("ImportError", "Adafruit_PCA9685" in str(e))
from RPi import GPIO
print(GPIO.getmode())
""", cwd=tmp_path)
    assert res.stdout.split() == ["ImportError", "True", "None"]


def test_imports_look_inside_the_package_first(run_py, tmp_path):
    (tmp_path / "serial.py").write_text("MARK = 'ours'\n")
    res = run_py(r"""
import control
control.__path__.append(%r)
import control.gpio as g
print(g.serial.__name__, g.serial.MARK)
""" % str(tmp_path), cwd=tmp_path)
    assert res.stdout.split() == ["control.serial", "ours"]


# ---- tables and classes -------------------------------------------------------------------


def test_pin_tables(gpio):
    assert list(gpio.IO2GPIO.items()) == [(0, 16), (1, 12), (2, 25), (3, 24), (4, 22), (5, 23),
                                          (6, 27), (7, 17), (8, 4)]
    assert gpio.PWM2GPIO == {0: 0, 1: 1, 2: 2, 3: 3}
    assert gpio.UW_IO == {1: [5, 6], 2: [13, 19]}


def test_a_table_changed_by_a_script_moves_later_objects_only(gpio, board):
    before = gpio.Io(0)
    gpio.IO2GPIO[0] = 5
    assert gpio.Io(0).gpio_num == 5
    assert before.gpio_num == 16


def test_classes_bases_and_docstrings(gpio):
    classes = [getattr(gpio, n) for n in DEVICES + ["servo", "Mecanum_wheel"]]
    for cls in classes:
        assert cls.__bases__ == (object,)
        members = {k: v for k, v in vars(cls).items()
                   if k not in ("__module__", "__doc__", "__dict__", "__weakref__")}
        assert all(callable(v) for v in members.values()), cls  # methods only
    for name in DEVICES:
        doc = getattr(gpio, name).__doc__
        assert doc.startswith("\n    Intro") and doc.endswith("\n    "), name
        assert "Attributes:" in doc
    assert gpio.servo.__doc__ is None and gpio.Mecanum_wheel.__doc__ is None
    assert "Introduciton:" in gpio.TempHump.__doc__
    assert "duty：输出的PWM占空比，默认为50%" in gpio.IoToPwm.__doc__

    documented = []
    for cls in classes:
        for k, f in vars(cls).items():
            if callable(f) and f.__doc__:
                documented.append((cls.__name__, f.__name__))
                lines = f.__doc__.split("\n")
                assert lines[0] == "" and lines[-1] == " " * 8
                assert all(line.startswith(" " * 8) for line in lines[1:])
    assert len(documented) == 32
    assert [n for c, n in documented if c == "Mecanum_wheel"] == ["car_contr"]
    assert gpio.Mecanum_wheel.car_contr.__doc__.startswith("\n        目前所用协议为 V1.0\n")
    assert gpio.Io.set_io_out.__doc__ == (
        "\n        设置GPIO输出高or低电平\n"
        "        :param dian_ping: GPIO输出高or低电平，HIGH高电平，LOW低电平，字符类型\n"
        "        :return: None\n        ")


def test_method_order_and_private_names(gpio):
    assert [k for k in vars(gpio.Mecanum_wheel) if not k.startswith("__")] == [
        "uart_init", "uart_receive", "car_stop", "car_go", "car_back", "car_across_l",
        "car_across_r", "car_turn_l", "car_turn_r", "car_parallel_L_F", "car_parallel_R_F",
        "car_parallel_L_B", "car_parallel_R_B", "car_circle_L", "car_circle_R", "car_contr",
        "xunxian"]
    wait = gpio.CSB._CSB__wait_for_e
    assert (wait.__name__, wait.__qualname__) == ("__wait_for_e", "CSB.__wait_for_e")
    assert not hasattr(gpio.CSB, "__wait_for_e")


@pytest.mark.parametrize("func, annotations", [
    ("Io.__init__", {"io_num": "int"}),
    ("Io.set_io_mode", {"gpio_mode": "str"}),
    ("Io.set_in_out", {"in_or_out": "str"}),
    ("Io.set_io_out", {"dian_ping": "str"}),
    ("IoToPwm.__init__", {"io_num": "int", "freq": "int", "duty": "int"}),
    ("IoToPwm.set_duty", {"pwm_duty": "int"}),
    ("PWM.change_freq", {"freq": "int"}),
    ("CSB._CSB__wait_for_e", {"value": bool, "timeout": "int"}),
    ("Beep.beep_s", {"seconds": "int"}),
    ("TempHump.__init__", {"t_h_io": "int"}),
    ("HongWai.__init__", {}),
    ("servo.turn", {}),
    ("Mecanum_wheel.car_contr", {}),
])
def test_annotations(gpio, func, annotations):
    cls, name = func.split(".")
    assert getattr(getattr(gpio, cls), name).__annotations__ == annotations


def test_defaults(gpio):
    assert gpio.IoToPwm.__init__.__defaults__ == (50, 50)
    assert gpio.Mecanum_wheel.car_contr.__defaults__ == (0, 0, 0)
    assert gpio.Io.__init__.__defaults__ is None


@pytest.mark.parametrize("call, message", [
    (lambda g: g.Io(), "Io.__init__() missing 1 required positional argument: 'io_num'"),
    (lambda g: g.Io(0, 1), "Io.__init__() takes 2 positional arguments but 3 were given"),
    (lambda g: g.Io(0, io_num=0), "Io.__init__() got multiple values for argument 'io_num'"),
    (lambda g: g.HongWai(pin=0), "HongWai.__init__() got an unexpected keyword argument 'pin'"),
    (lambda g: g.Io(0).get_io_in(1), "Io.get_io_in() takes 1 positional argument but 2 were given"),
    (lambda g: g.Io(0).clean_io(x=1), "Io.clean_io() got an unexpected keyword argument 'x'"),
    (lambda g: g.IoToPwm(0, 50, 50, 1), None),
    # The argument check comes before the body: no serial port is tried.
    (lambda g: g.Mecanum_wheel(1), None),
    (lambda g: g.servo(1).turn("open", 5), None),
])
def test_argument_rules(gpio, board, call, message):
    with pytest.raises(TypeError) as err:
        call(gpio)
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize("value", [1, b"HIGH", type("Word", (str,), {})("HIGH")])
def test_str_parameters_take_exactly_str_or_none(gpio, board, value):
    io = gpio.Io(0)
    io.set_in_out("OUT")
    with pytest.raises(TypeError) as err:
        io.set_io_out(value)
    assert str(err.value) == ("Argument 'dian_ping' has incorrect type (expected str, got %s)"
                              % type(value).__name__)
    with pytest.raises(TypeError, match="'gpio_mode'.*got int"):
        io.set_io_mode(5)
    assert board.levels(16) == []
    assert io.set_io_out(None) is None and io.set_io_mode(None) is None
    assert board.levels(16) == []


# ---- Io ---------------------------------------------------------------------------------


@pytest.mark.parametrize("port, pin", [(0, 16), (8, 4), (3, 24), (1.0, 12), (True, 12)])
def test_io_port_to_pin(gpio, board, port, pin):
    io = gpio.Io(io_num=port)
    assert (io.gpio_num, io.ioin) == (pin, 404)
    assert "io_num" not in vars(io)


@pytest.mark.parametrize("port", [9, "3", -1])
def test_io_unknown_port(gpio, board, port):
    with pytest.raises(KeyError):
        gpio.Io(port)


@pytest.mark.parametrize("levels, before, after, reads", [
    ([0, 0], 404, 0, 2),
    ([0, 1], 404, 404, 2),      # a short low is ignored
    ([0, 1], 1, 1, 2),
    ([1, 0], 404, 1, 1),        # high is taken at once
    ([0, 0], 1, 0, 2),
    ([5], 0, 1, 1),             # any level but 0 counts as high
    ([False, False], 1, 0, 2),
])
def test_io_debounced_read(gpio, board, fake_time, levels, before, after, reads):
    io = gpio.Io(0)
    io.set_in_out("IN")
    io.ioin = before
    board.set_input(16, levels)
    assert io.get_io_in() is None
    assert io.ioin == after
    assert len(board.reads(16)) == reads
    assert fake_time.sleeps == [0.01]
    if reads == 2:  # the second read comes after the pause
        assert board.reads(16)[1][0] - board.reads(16)[0][0] == pytest.approx(0.01)


def test_io_words(gpio, board):
    io = gpio.Io(2)
    io.set_in_out("in")
    io.set_in_out(" IN")
    assert board.direction(25) is None
    io.set_in_out("OUT")
    assert board.direction(25) == board.OUT
    for word in ["HIGH", "high", "LOW", "Low", "HIGH"]:
        io.set_io_out(word)
    assert [lv for t, lv in board.levels(25)] == [1, 0, 1]
    io.set_in_out("IN")
    assert board.direction(25) == board.IN
    assert calls(board, "setup") == [("setup", 25, board.OUT), ("setup", 25, board.IN)]


def test_io_clean_releases_only_its_pin(gpio, board):
    a, b = gpio.Io(0), gpio.Io(1)
    a.set_in_out("OUT")
    b.set_in_out("IN")
    a.clean_io()
    assert board.direction(16) is None and board.direction(12) == board.IN
    with pytest.raises(RuntimeError):
        a.set_io_out("HIGH")
    a.set_in_out("OUT")
    a.set_io_out("HIGH")
    assert board.levels(16)[-1][1] == 1


def test_io_pin_errors_pass_through_and_keep_ioin(gpio, board):
    io = gpio.Io(0)
    with pytest.raises(RuntimeError, match="setup"):
        io.get_io_in()
    assert io.ioin == 404


def test_io_board_mode_switch(gpio, board):
    io = gpio.Io(0)
    # The library refuses another numbering mode while one is set.
    with pytest.raises(ValueError, match="different mode"):
        io.set_io_mode("BOARD")
    board.cleanup()
    io.set_io_mode("BOARD")
    assert board.getmode() == board.BOARD
    assert io.gpio_num == 16
    # Every constructor asks for BCM again, which the library now refuses.
    with pytest.raises(ValueError, match="different mode"):
        gpio.Io(1)
    io.set_io_mode("bcm")
    assert board.getmode() == board.BOARD


# ---- HongWai -------------------------------------------------------------------------------


def test_hongwai_construction(gpio, board):
    a, b = gpio.HongWai(3), gpio.HongWai(ir_io=3)
    assert (a.data, a.data_str) == (0, "无遮挡")
    assert vars(b) == {"_HongWai__gpio": 24, "data": 0, "data_str": "无遮挡"}
    assert calls(board, "setup") == [("setup", 24, board.IN)] * 2
    with pytest.raises(KeyError):
        gpio.HongWai(9)
    assert len(calls(board, "setup")) == 2


@pytest.mark.parametrize("first, levels, data, text, reads", [
    (None, [1], 1, "有遮挡", 1),
    (None, [1, 0], 1, "有遮挡", 1),
    (None, [0, 0], 0, "无遮挡", 2),
    (None, [0, 1], 0, "无遮挡", 2),
    ([1], [0, 1], 1, "有遮挡", 2),   # a low shorter than 10 ms changes nothing
    ([1], [0, 0], 0, "无遮挡", 2),
])
def test_hongwai_debounce(gpio, board, fake_time, first, levels, data, text, reads):
    hw = gpio.HongWai(0)
    if first:
        board.set_input(16, first)
        hw.get_return()
    start = len(board.reads(16))
    board.set_input(16, levels)
    t0, sleeps0 = fake_time.now, len(fake_time.sleeps)
    assert hw.get_return() is None
    assert (hw.data, hw.data_str) == (data, text)
    assert len(board.reads(16)) - start == reads
    assert fake_time.sleeps[sleeps0:] == [0.01]
    assert fake_time.now - t0 == pytest.approx(0.01)


def test_hongwai_read_error_keeps_fields(gpio, board):
    hw = gpio.HongWai(0)
    board.set_input(16, 1)
    hw.get_return()
    board.cleanup(16)
    with pytest.raises(RuntimeError):
        hw.get_return()
    assert (hw.data, hw.data_str) == (1, "有遮挡")


# ---- the other devices ----------------------------------------------------------------------


def test_led_and_beep(gpio, board, fake_time):
    led = gpio.Led(led_io=2)
    assert board.direction(25) == board.OUT and board.levels(25)[-1][1] == 1  # lit at once
    led.closeled()
    led.openled()
    assert [lv for t, lv in board.levels(25)] == [1, 0, 1]

    beep = gpio.Beep(beep_io=8)
    assert vars(beep) == {"_Beep__gpio": 4}
    assert board.levels(4)[-1][1] == 1  # silent: the beeper is active low
    beep.beep_s(0.5)
    (t1, on), (t2, off) = board.levels(4)[1:]
    assert (on, off, t2 - t1) == (0, 1, pytest.approx(0.5))
    beep.open_b()
    beep.close_b()
    assert [lv for t, lv in board.levels(4)] == [1, 0, 1, 0, 1]
    with pytest.raises(KeyError):
        gpio.Led(9)


def test_io_to_pwm(gpio, board):
    p = gpio.IoToPwm(3)
    assert (p.freq, p.duty, board.direction(24)) == (50, 50, board.OUT)
    assert board.duties(24) == []

    p = gpio.IoToPwm(0, 100, 20)
    with pytest.raises(AttributeError, match="_IoToPwm__io_to_pwm"):
        p.set_duty(30)
    assert p.duty == 30
    p.duty = 20
    p.start()
    assert [f for t, f in board.frequencies(16)] == [100]
    assert [d for t, d in board.duties(16)] == [20]
    p.set_duty(30)
    p.set_freq(200)
    assert [f for t, f in board.frequencies(16)] == [100]  # stored for the next start
    p.end()
    assert not board.pwm_running(16)
    p.start()
    assert [f for t, f in board.frequencies(16)] == [100, 200]
    assert [d for t, d in board.duties(16)] == [20, 30, 30]
    assert board.pwm_running(16)


def test_pca9685_pwm(gpio, board):
    import Adafruit_PCA9685 as pca
    pca.reset()
    p = gpio.PWM(pwm_io=2)
    (ctl,) = pca.controllers()
    assert (p.duty, p.freq, ctl.channels, ctl.frequencies) == (50, 262, {}, [])
    p.pwm_start()
    p.change_duty(75)
    p.pwm_stop()
    p.pwm_start()
    p.change_duty(12.5)
    p.change_duty(100)
    p.change_freq(50)
    assert [(on, off) for t, on, off in ctl.channels[2]] == [
        (0, 2047), (0, 1023), (0, 4095), (0, 1023), (0, 3583), (0, 0)]
    assert [f for t, f in ctl.frequencies] == [50]
    assert (p.duty, p.freq) == (100, 50)
    with pytest.raises(KeyError):
        gpio.PWM(4)
    assert len(pca.controllers()) == 2  # made before the lookup failed


def test_temp_hump(gpio, board):
    import Adafruit_DHT as dht
    dht.reset()
    th = gpio.TempHump(t_h_io=4)
    assert board.direction(22) == board.IN
    assert (th.temperature, th.humidity, th.data) == ("none", "none", "None")
    dht.set_readings(22, [(45.0, 23.0), (None, 24.0), (46.0, None), (None, None)])
    th.getTemp_Humi()
    assert (th.temperature, th.humidity, th.data) == ("23.0℃", "45.0%", "获取温度成功")
    for _ in range(3):
        th.getTemp_Humi()
        assert (th.temperature, th.humidity, th.data) == ("23.0℃", "45.0%", "获取温湿度失败")
    assert [(s, p) for t, s, p in dht.calls()] == [(dht.DHT11, 22)] * 4


def test_ultrasonic_distance(gpio, board, fake_time):
    csb = gpio.CSB(uw_num=2)
    assert csb.dis == 0
    assert (board.direction(13), board.direction(19)) == (board.OUT, board.IN)

    # Each poll of the echo pin takes 0.1 ms; the echo stays high for ten polls.
    echo = [1] * 10 + [0]

    def level():
        fake_time.now += 0.0001
        return echo.pop(0) if echo else 0

    board.set_input(19, level)
    csb.get_distance()
    assert csb.dis == "17.24cm"
    assert [lv for t, lv in board.levels(13)] == [0, 1, 0]
    assert fake_time.sleeps == [0.0002, 0.0001]

    board.set_input(19, 0)  # no echo: the first wait spends its whole budget
    n = len(board.reads(19))
    csb.get_distance()
    assert len(board.reads(19)) - n == 10001 + 1
    assert csb.dis == "0.0cm"
    with pytest.raises(KeyError):
        gpio.CSB(3)


def test_servo(gpio, board, fake_time, capsys):
    s = gpio.servo(2)
    assert (s.servo_io, s.fa, s.angle) == (25, "False", None)
    assert s.dic == {"True": "已经打开到", "False": "当前角度为"}
    assert calls(board, "cleanup", "setup", "freq") == [
        ("cleanup", 25, None), ("setup", 25, board.OUT), ("freq", 25, 50)]
    assert board.duties(25) == []

    seen = []

    def new_duties():
        all_ = [v for t, v in board.duties(25)]
        out = all_[len(seen):]
        seen.extend(out)
        return out

    s.init_servo()
    assert new_duties() == [0, 12.0, 0] and fake_time.sleeps == [0.01, 0.01, 0.1]
    assert s.angle == 0

    steps = [
        (("open", 90, 30), [0, 12.0, 0, 0, 10.333, 0, 0, 8.667, 0], 90, "True", ["已经打开到90度"]),
        (("close", 30, 30), [0, 7.0, 0, 0, 8.667, 0], 30, "True", ["已经打开到到30度"]),
        (("open", 10, 5), [0, 10.333, 0], 30, "False", ["输入角度小于之前角度！", "当前角度为30度"]),
        (("close", 50, 5), [0, 10.333, 0], 30, "False", ["输入角度大于之前角度!", "当前角度为到30度"]),
        (("open", 181, 5), [], 30, "False", ["输入错误"]),
        (("close", -1, 5), [], 30, "False", ["输入错误"]),
        (("open", 32, 5), [], 30, "False", ["当前角度为30度"]),
        # Another word brings the servo no closer: one burst, then it stops.
        (("Open", 40, 5), [0, 10.333, 0], 30, "False", []),
        (("open", 40, 0), [0, 10.333, 0], 30, "True", ["已经打开到30度"]),
    ]
    capsys.readouterr()
    for args, bursts, angle, fa, printed in steps:
        result = s.turn(*args)
        assert result is (False if printed == ["输入错误"] else None), args
        assert new_duties() == pytest.approx(bursts, abs=1e-3), args
        assert (s.angle, s.fa) == (angle, fa), args
        assert capsys.readouterr().out.splitlines() == printed, args
    s.init_servo()
    s.turn("open", 95, 10)
    assert s.angle == 90 and len(new_duties()) == 3 + 9 * 3
