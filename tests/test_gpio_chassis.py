"""gpio chassis: the serial link on a pseudo-terminal pair with real pyserial,
the command frames byte for byte, the motions, and line following."""
import signal
import threading
import time

import pytest
import serial as pyserial

from child_runner import limit
from gpio_support import (PYTHONS_HANDLER_AGAIN, SIGINT_SET_AGAIN, STOP, as_a_script_has_it,
                          at_terminal_defaults, calls, ctrl_c_after, ctrl_c_here, dispositions,
                          frame, late_interrupts, lose_a_ctrl_c, press_in_the_first_stop,
                          pressing_in_handler_calls, running_in_car_contr)

pytestmark = pytest.mark.usefixtures("watchdog")


def memory(gpio):
    return (gpio.old_fb, gpio.old_lr, gpio.old_tn)


def context_kinds(error):
    """The types along the error's __context__ chain, below the error itself."""
    kinds = []
    while error.__context__ is not None:
        error = error.__context__
        kinds.append(type(error))
    return kinds


# ---- construction and the serial link -------------------------------------------------------


def test_construction_opens_the_port_and_sets_up_pins(gpio, board, port):
    m = gpio.Mecanum_wheel()
    assert port.opened == [(("/dev/ttyAMA0", 115200), {})]
    assert m.ser.is_open and m.ser.port == port.path
    assert {k: v for k, v in vars(m).items() if k != "ser"} == {
        "dec": "none", "contr_fb": 0, "contr_lr": 0, "contr_tn": 0, "came": 0}
    assert list(vars(m)) == ["ser", "dec", "contr_fb", "contr_lr", "contr_tn", "came"]
    assert calls(board)[-3:] == [("setwarnings", None, False), ("setup", 0, board.IN),
                                 ("setup", 1, board.IN)]
    assert port.written() == b""


def test_construction_errors_pass_through(gpio, board):
    gpio.serial = pyserial  # the real port is not there off the robot
    with pytest.raises(pyserial.SerialException):
        gpio.Mecanum_wheel()
    assert board.direction(0) is None


def test_uart_init_reopens_only_a_closed_port(chassis, port):
    chassis.uart_init()  # pyserial refuses to open an open port: nothing was tried
    chassis.ser.close()
    assert chassis.uart_init() is None
    assert chassis.ser.is_open
    chassis.car_contr(150, 0, 0)
    assert port.frames() == ["55 0E 01 01 00 96 00 00 00 00 00 00 01 FC"]


def test_uart_receive_prints_until_ctrl_c_then_closes(gpio, chassis, port, capsys):
    gpio.time = time  # real 0.1 s polls, really interrupted
    port.send(b"\x01\x02ok")
    deadline = time.monotonic() + limit(5)
    while chassis.ser.in_waiting < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    started = time.monotonic()
    with ctrl_c_after(0.4):
        assert chassis.uart_receive() is None
    assert 0.3 < time.monotonic() - started < limit(3)
    # One chunk, then a quiet line that prints nothing.
    assert capsys.readouterr().out == "b'\\x01\\x02ok'\n"
    assert not chassis.ser.is_open

    # A command after that fails, and fails again when repeated, until the
    # port is opened again.
    for _ in range(2):
        with pytest.raises(pyserial.SerialException):
            chassis.car_contr(150, 0, 0)
        assert memory(gpio) == (0, 0, 0)
    chassis.uart_init()
    chassis.car_contr(150, 0, 0)
    assert port.frames() == ["55 0E 01 01 00 96 00 00 00 00 00 00 01 FC"]


def test_uart_receive_reopens_a_closed_port(gpio, chassis, port, capsys):
    gpio.time = time
    chassis.ser.close()
    talk = threading.Timer(0.15, port.send, (b"hi",))
    talk.start()
    try:
        with ctrl_c_after(0.5):
            chassis.uart_receive()
    finally:
        talk.cancel()
    assert capsys.readouterr().out == "b'hi'\n"
    assert not chassis.ser.is_open


def test_uart_receive_lets_other_errors_through_with_the_port_open(gpio, chassis, fake_time):
    class Line:
        is_open = True
        closed = False

        def inWaiting(self):
            raise OSError(5, "Input/output error")

        def close(self):
            self.closed = True

    chassis.ser = Line()
    with pytest.raises(OSError):
        chassis.uart_receive()
    assert not chassis.ser.closed


# ---- command frames --------------------------------------------------------------------------


@pytest.mark.parametrize("commands, frames", [
    ([()], []),
    ([(0, 0, 0)], []),
    ([(150, 0, 0), (0, 0, 0)], ["55 0E 01 01 00 96 00 00 00 00 00 00 01 FC", STOP]),
    ([(300, 0, -30)], ["55 0E 01 01 01 2C FF E2 00 00 00 00 01 74"]),
    ([(0, 100, 0)], ["55 0E 01 01 00 00 00 00 00 64 00 00 01 CA"]),
    ([(150,), (150, 0, 0), (150, 0)], [frame(150, 0, 0)]),
    ([(8,), (8.0,)], [frame(8, 0, 0)]),
    ([(5, 1, 1), (5, 1, 2), (5, 2, 2), (6, 2, 2)],
     [frame(5, 1, 1), frame(5, 1, 2), frame(5, 2, 2), frame(6, 2, 2)]),
    ([(-1, 0, 0), (65535, 0, 0)], [frame(-1, 0, 0)] * 2),
    ([(-32768, 0, 0)], ["55 0E 01 01 80 00 00 00 00 00 00 00 01 E6"]),
    ([(-65536, 0, 0)], [STOP]),
    # 32768 travels as its own bit pattern; -65537 wraps once, to 00 FF.
    ([(32768, -65537, 1)], [frame(-32768, 255, 1)]),
    ([(8.9, 0, 0), (-8.33, 0, 0)], [frame(8, 0, 0), frame(-9, 0, 0)]),
])
def test_frames(gpio, chassis, port, fake_time, commands, frames):
    for args in commands:
        assert chassis.car_contr(*args) is None
    assert port.frames() == frames
    assert fake_time.sleeps == [0.005] * len(frames)


def test_keywords_and_memory(gpio, chassis, port):
    chassis.car_contr(contr_tn=-30, contr_fb=300)
    assert port.frames() == ["55 0E 01 01 01 2C FF E2 00 00 00 00 01 74"]
    chassis.car_contr(8.5, contr_lr=True)
    assert memory(gpio) == (8.5, True, 0)
    assert [type(v) for v in memory(gpio)] == [float, bool, int]
    assert port.frames() == [frame(8, 1, 0)]


def test_memory_is_shared_by_all_chassis(gpio, board, port):
    a, b = gpio.Mecanum_wheel(), gpio.Mecanum_wheel()
    a.car_contr(150, 0, 0)
    b.car_contr(150, 0, 0)
    assert port.frames() == [frame(150, 0, 0)]
    gpio.old_fb = 7
    b.car_contr(0, 0, 0)
    assert port.frames() == [STOP]


@pytest.mark.parametrize("args, error", [
    ((65536, 0, 0), OverflowError),
    ((0, 0, -65792), OverflowError),
    ((0, 70000.0, 0), OverflowError),
    (("a", 0, 0), TypeError),
    ((0, None, 0), TypeError),
    ((float("nan"), 0, 0), ValueError),
])
def test_a_failed_command_is_not_remembered(gpio, chassis, port, fake_time, args, error):
    chassis.car_contr(150, 0, 0)
    port.frames()
    for _ in range(2):  # the repeat fails the same way instead of being dropped
        with pytest.raises(error):
            chassis.car_contr(*args)
        assert memory(gpio) == (150, 0, 0)
    assert port.frames() == []
    assert fake_time.sleeps == [0.005]
    chassis.car_contr(0, 0, 0)
    assert port.frames() == [STOP]


# ---- motions ---------------------------------------------------------------------------------


@pytest.mark.parametrize("method, args, frames", [
    ("car_go", (100,), ["55 0E 01 01 00 64 00 00 00 00 00 00 01 CA"]),
    ("car_back", (100,), ["55 0E 01 01 FF 9C 00 00 00 00 00 00 01 01"]),
    ("car_across_r", (100,), ["55 0E 01 01 00 00 00 00 00 64 00 00 01 CA"]),
    ("car_across_l", (100,), [frame(0, -100, 0)]),
    ("car_turn_l", (100,), [frame(0, 0, 8)]),
    ("car_turn_r", (100,), [frame(0, 0, -9)]),   # not the mirror image on the wire
    ("car_turn_l", (120,), [frame(0, 0, 10)]),
    ("car_parallel_L_F", (100,), [frame(100, -100, 0)]),
    ("car_parallel_R_F", (100,), [frame(100, 100, 0)]),
    ("car_parallel_L_B", (100,), [frame(-100, -100, 0)]),
    ("car_parallel_R_B", (100,), [frame(-100, 100, 0)]),
    ("car_circle_R", (100, 500), ["55 0E 01 01 00 64 FF FE 00 00 00 00 01 C7"]),
    ("car_go", (0,), []),
    ("car_stop", (), ["55 0E 01 01 00 0A 00 00 00 00 00 00 01 70", STOP]),
])
def test_motions(gpio, chassis, port, capsys, method, args, frames):
    assert getattr(chassis, method)(*args) is None
    assert port.frames() == frames
    assert capsys.readouterr().out == ""


def test_motions_hand_values_to_car_contr_unchanged(gpio, chassis):
    seen = []
    chassis.car_contr = lambda *a, **k: seen.append((a, k))
    chassis.car_turn_l(120)
    chassis.car_turn_r(speed=24)
    chassis.car_back(2.5)
    chassis.car_circle_R(100, 500)
    assert seen == [((0, 0, 10.0), {}), ((0, 0, -2.0), {}), ((-2.5, 0, 0), {}),
                    ((100, 0, -(110 * 100 / 500) / 12), {})]
    assert type(seen[0][0][2]) is float


def test_circle_left_prints_then_drives(gpio, chassis, port, capsys):
    chassis.car_circle_L(speed=100, radius=500)
    assert capsys.readouterr().out == "(100, 1.8333333333333333)\n"
    assert port.frames() == ["55 0E 01 01 00 64 00 01 00 00 00 00 01 CB"]


def test_stop_after_the_forward_crawl_writes_only_the_stop(gpio, chassis, port):
    chassis.car_contr(10, 0, 0)
    port.frames()
    chassis.car_stop()
    assert port.frames() == [STOP]


def test_motion_sequences(gpio, chassis, port):
    chassis.car_go(100)
    chassis.car_go(100)
    chassis.car_parallel_R_F(100)
    assert port.frames() == [frame(100, 0, 0), frame(100, 100, 0)]


@pytest.mark.parametrize("method, args, error", [
    ("car_back", ("a",), TypeError),
    ("car_turn_l", (None,), TypeError),
    ("car_circle_L", (100, 0), ZeroDivisionError),
    ("car_circle_R", (100, 0), ZeroDivisionError),
    ("car_go", (), TypeError),
    ("car_stop", (1,), TypeError),
])
def test_motion_errors_send_nothing(gpio, chassis, port, capsys, method, args, error):
    with pytest.raises(error):
        getattr(chassis, method)(*args)
    assert port.frames() == [] and capsys.readouterr().out == ""


# ---- line following --------------------------------------------------------------------------


def drive_sensors(board, passes):
    """Input levels for the left (BCM 16) and right (BCM 12) sensors, pass by
    pass: a high level is read once, a low one twice (debounce)."""
    left, right = [], []
    for l, r in passes:
        left += [1] if l else [0, 0]
        right += [1] if r else [0, 0]
    board.set_input(16, left)
    board.set_input(12, right)


def test_line_following(gpio, chassis, board, port, fake_time):
    passes = [(1, 1), (1, 1), (0, 1), (0, 1), (1, 0), (1, 1), (0, 0)]
    drive_sensors(board, passes)
    assert chassis.xunxian(0, 1) is None
    assert port.frames() == [
        "55 0E 01 01 01 2C 00 00 00 00 00 00 01 93",
        "55 0E 01 01 01 2C FF E2 00 00 00 00 01 74",
        "55 0E 01 01 FE D4 00 1E 00 00 00 00 01 56",
        "55 0E 01 01 01 2C 00 00 00 00 00 00 01 93",
        STOP,
    ]
    assert chassis.came == 1
    assert memory(gpio) == (0, 0, 0)
    assert isinstance(chassis.hw_l, gpio.HongWai) and isinstance(chassis.hw_r, gpio.HongWai)
    assert calls(board, "setup")[-2:] == [("setup", 16, board.IN), ("setup", 12, board.IN)]
    # Two debounced reads per pass, and the 5 ms after each frame: no pause of its own.
    changed = [True, False, True, False, True, True, True]
    expected = []
    for c in changed:
        expected += [0.01, 0.01] + ([0.005] if c else [])
    assert fake_time.sleeps == expected

    # The line-patrol case goes on: forward for two seconds, then stop.
    chassis.car_contr(150, 0, 0)
    chassis.car_contr(0, 0, 0)
    assert port.frames() == ["55 0E 01 01 00 96 00 00 00 00 00 00 01 FC", STOP]


def test_line_following_ends_at_once_when_both_read_0(gpio, chassis, board, port, fake_time):
    drive_sensors(board, [(0, 0)])
    chassis.xunxian(io_r=1, io_l=0)
    assert (chassis.came, port.frames(), fake_time.sleeps) == (1, [], [0.01, 0.01])


def test_line_following_ignores_a_short_low(gpio, chassis, board, port):
    board.set_input(16, [1, 0, 1, 0, 0])   # forward, glitch (kept high), then low
    board.set_input(12, [1, 1, 0, 0])
    chassis.xunxian(0, 1)
    assert port.frames() == [frame(300, 0, 0), STOP]


def test_line_following_unknown_port(gpio, chassis, board):
    with pytest.raises(KeyError):
        chassis.xunxian(9, 1)
    assert calls(board, "setup")[-1] == ("setup", 1, board.IN)  # from the constructor only
    assert not hasattr(chassis, "hw_l")
    with pytest.raises(KeyError):
        chassis.xunxian(0, 9)
    assert isinstance(chassis.hw_l, gpio.HongWai) and not hasattr(chassis, "hw_r")


def test_ctrl_c_stops_the_chassis(gpio, chassis, board, port, fake_time):
    board.set_input(16, 1)
    board.set_input(12, 1)   # never both 0: only Ctrl-C ends it
    started = time.monotonic()
    with ctrl_c_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            chassis.xunxian(0, 1)
    assert time.monotonic() - started < limit(3)
    assert port.frames() == [frame(300, 0, 0), STOP]
    assert memory(gpio) == (0, 0, 0)


def test_a_line_follower_that_never_ends_fails_with_the_reason(chassis, board, port,
                                                              monkeypatch):
    # A lost Ctrl-C must fail the test that lost it, not hang the worker.
    monkeypatch.setattr(board, "READ_LIMIT", 1000)
    board.set_input(16, 1)
    board.set_input(12, 1)
    with pytest.raises(RuntimeError, match="1000 reads since the board was reset"):
        chassis.xunxian(0, 1)
    assert len(board.reads(16)) + len(board.reads(12)) == 1000
    assert port.frames() == [frame(300, 0, 0), STOP]
    board.reset()
    board.setmode(board.BCM)
    board.setup(16, board.IN)
    assert board.input(16) == 0   # a reset board counts from nothing


def _counting_handler(calls):
    def handler(signum, frame):
        calls.append(signum)
    return handler


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("own_handler", [False, True], ids=["default", "script's own"])
def test_ctrl_c_lost_in_a_finaliser_still_stops_the_line_follower(
        gpio, chassis, board, port, fake_time, own_handler):
    reads = []

    def left():
        reads.append(1)
        if len(reads) == 5:
            lose_a_ctrl_c()
        if len(reads) > 1000:
            raise RuntimeError("still driving")
        return 1

    board.set_input(16, left)
    board.set_input(12, 1)
    handled = []
    old = signal.signal(signal.SIGINT, _counting_handler(handled) if own_handler
                        else signal.default_int_handler)
    try:
        if own_handler:
            # The script's handler took the Ctrl-C and raised nothing: its choice.
            with pytest.raises(RuntimeError, match="still driving"):
                chassis.xunxian(0, 1)
            assert handled == [signal.SIGINT]
        else:
            with pytest.raises(KeyboardInterrupt):
                chassis.xunxian(0, 1)
            assert len(reads) < 10
    finally:
        signal.signal(signal.SIGINT, old)
    assert port.frames() == [frame(300, 0, 0), STOP]


def test_an_error_in_the_loop_stops_the_chassis(gpio, chassis, board, port):
    reads = iter([1, 0, 0])

    def left():
        level = next(reads, None)
        if level is None:
            raise RuntimeError("sensor gone")
        return level

    board.set_input(16, left)
    board.set_input(12, 1)
    with pytest.raises(RuntimeError, match="sensor gone"):
        chassis.xunxian(0, 1)
    # forward, then the turn of the pass with the left sensor low, then the stop
    assert port.frames() == [frame(300, 0, 0), frame(300, 0, -30), STOP]
    assert chassis.came == 0


def test_a_failing_stop_does_not_hide_the_original_error(gpio, chassis, board, port):
    passes = iter([1, 1, 0, 0])

    def left():
        level = next(passes)
        if level == 0:
            chassis.ser.close()  # the line drops before the turn is sent
        return level

    board.set_input(16, left)
    board.set_input(12, 1)
    with pytest.raises(pyserial.SerialException) as err:
        chassis.xunxian(0, 1)
    assert err.value.__context__ is None
    assert port.frames() == [frame(300, 0, 0)]
    assert memory(gpio) == (300, 0, 0)   # what the controller last received


def test_an_error_in_the_stop_path_never_replaces_the_original(gpio, chassis, board, port):
    board.set_input(16, 1)
    board.set_input(12, 1)
    del gpio.old_fb
    with pytest.raises(NameError) as err:
        chassis.xunxian(0, 1)
    assert str(err.value) == "name 'old_fb' is not defined"
    assert err.value.__context__ is None
    # The stop still goes out, and the memory holds it.
    assert port.frames() == [STOP]
    assert memory(gpio) == (0, 0, 0)
    # A stop that fails as well leaves the memory as it found it.
    del gpio.old_fb
    chassis.ser.close()
    with pytest.raises(NameError) as err:
        chassis.xunxian(0, 1)
    assert err.value.__context__ is None
    assert not hasattr(gpio, "old_fb")


def test_stop_goes_out_even_when_the_interrupt_hid_the_last_frame(gpio, chassis, board, port):
    # Ctrl-C inside the write, after the bytes left: the memory still holds the
    # stop, yet the controller drives; the stop must be sent all the same.
    real_write = chassis.ser.write
    writes = []

    def write(data):
        writes.append(data)
        real_write(data)
        if len(writes) == 1:
            raise KeyboardInterrupt

    chassis.ser.write = write
    board.set_input(16, 1)
    board.set_input(12, 1)
    with pytest.raises(KeyboardInterrupt):
        chassis.xunxian(0, 1)
    assert port.frames() == [frame(300, 0, 0), STOP]
    assert memory(gpio) == (0, 0, 0)


def test_a_stop_after_an_interrupted_write_goes_out(gpio, chassis, port, fake_time):
    # The forward frame left, then Ctrl-C arrived inside the write: the memory
    # cannot say "stopped" any more, or the next stop would be dropped.
    real_write = chassis.ser.write

    def write(data):
        real_write(data)
        raise KeyboardInterrupt

    chassis.ser.write = write
    with pytest.raises(KeyboardInterrupt):
        chassis.car_contr(150, 0, 0)
    chassis.ser.write = real_write
    chassis.car_contr(0, 0, 0)
    assert port.frames() == [frame(150, 0, 0), STOP]
    assert memory(gpio) == (0, 0, 0)


def interrupt_stop_writes(chassis, times, after=False, pause=0):
    """The chassis's writes of the stop frame raise KeyboardInterrupt, the
    first `times` times, before their bytes go out (after=True: once they
    are out; pause: after hanging that long). Returns the list of stop
    writes tried."""
    real_write = chassis.ser.write
    tries = []

    def write(data):
        if bytes(data).hex(" ").upper() == STOP:
            tries.append(data)
            if len(tries) <= times:
                time.sleep(pause)
                if after:
                    real_write(data)
                raise KeyboardInterrupt
        return real_write(data)

    chassis.ser.write = write
    return tries


@pytest.mark.parametrize("error", [RuntimeError("sensor gone"), KeyboardInterrupt()])
@pytest.mark.parametrize("times, after, pause, frames, held, tries", [
    # Ctrl-C inside the stop's own write: the stop goes out all the same
    (1, False, 0, [frame(300, 0, 0), STOP], (0, 0, 0), (2,)),
    (2, False, 0, [frame(300, 0, 0), STOP], (0, 0, 0), (3,)),
    # three presses close together: a stop that would go out is not given up
    (3, False, 0, [frame(300, 0, 0), STOP], (0, 0, 0), (4,)),
    # the interrupt came once the bytes had left: sent again, whole
    (1, True, 0, [frame(300, 0, 0), STOP, STOP], (0, 0, 0), (2,)),
    # a write that hangs a quarter of a second until Ctrl-C ends it, every
    # time, is given up at the third try or later once under way for a
    # second: the fourth at most. The memory knows nothing, so the next
    # command goes out whatever it is
    (1000, False, 0.25, [frame(300, 0, 0)], (None, 0, 0), (3, 4)),
])
def test_a_ctrl_c_inside_the_stop_sends_it_again(gpio, chassis, board, port, error, times, after,
                                                 pause, frames, held, tries):
    reads = iter([1])

    def left():
        if next(reads, None) is None:
            raise error
        return 1

    board.set_input(16, left)
    board.set_input(12, 1)
    stops = interrupt_stop_writes(chassis, times, after, pause)
    with late_interrupts() as late, pytest.raises(KeyboardInterrupt) as err:
        chassis.xunxian(0, 1)
    # A Ctrl-C that the error did not bring goes on from the call itself,
    # once the stop is out, with the error behind it; none comes later.
    if isinstance(error, KeyboardInterrupt):
        assert err.value is error and err.value.__context__ is None
    else:
        assert err.value.__context__ is error
    assert late == []
    assert port.frames() == frames
    assert memory(gpio) == held
    assert len(stops) in tries


def unplugged():
    return pyserial.SerialException("write failed: [Errno 5] Input/output error")


def retrying_on_oserror(chassis, call, tries):
    """Calls the chassis's `call` again on OSError, up to 50 times, as a
    script does for a flaky adapter; each try is counted in `tries` ([n])."""
    tries.append(0)
    while tries[0] < 50:
        tries[0] += 1
        try:
            return getattr(chassis, call)(*((0, 1) if call == "xunxian" else ()))
        except OSError:
            continue


@pytest.mark.parametrize("call, left, plan, frames", [
    # the adapter unplugged: the drive's write fails, Ctrl-C lands in the
    # stop, whose next try fails as the drive's did
    ("xunxian", 1, [unplugged, KeyboardInterrupt, unplugged], []),
    ("car_stop", 1, [unplugged, KeyboardInterrupt, unplugged], []),
    ("xunxian", 1, [unplugged, KeyboardInterrupt, KeyboardInterrupt, unplugged], []),
    # the sensor fails; the adapter goes in the stop's second try
    ("xunxian", [1, RuntimeError("sensor gone")], [None, KeyboardInterrupt, unplugged],
     [frame(300, 0, 0)]),
], ids=["line follower", "car_stop", "two presses", "sensor, then adapter"])
def test_a_ctrl_c_in_the_stop_goes_on_when_its_next_try_fails(gpio, chassis, board, port, call,
                                                              left, plan, frames):
    # Each write takes the next outcome of the plan: None sends the frame,
    # anything else is raised before a byte leaves.
    real_write = chassis.ser.write
    plan = list(plan)
    raised = []

    def write(data):
        outcome = plan.pop(0) if plan else None
        if outcome is None:
            return real_write(data)
        raised.append(outcome() if callable(outcome) else outcome)
        raise raised[-1]

    def read_left():
        level = left.pop(0) if isinstance(left, list) else left
        if isinstance(level, Exception):
            raised.insert(0, level)
            raise level
        return level

    left = list(left) if isinstance(left, list) else left
    chassis.ser.write = write
    board.set_input(16, read_left)
    board.set_input(12, 1)
    tries = []
    # A script that retries on OSError, as one does for a flaky adapter: the
    # Ctrl-C ends it at its first try.
    with pytest.raises(KeyboardInterrupt) as err:
        retrying_on_oserror(chassis, call, tries)
    assert tries == [1] and plan == []
    first_ctrl_c = next(e for e in raised if isinstance(e, KeyboardInterrupt))
    # The first press goes on, the stop's own failure behind it, then the
    # drive's error: the chain an except block's clean-up would give.
    assert err.value is first_ctrl_c
    assert err.value.__context__ is raised[-1]
    assert raised[-1].__context__ is raised[0] and raised[0].__context__ is None
    assert port.frames() == frames
    assert memory(gpio) == (None, 0, 0)


# (id, the call, the left sensor's reads in turn ("lose" loses a Ctrl-C
#  first, an exception is raised), the right sensor's, the writes in turn
#  ("lose": a Ctrl-C lost before the bytes go out, "then lose": once they
#  are out, "lose, unplugged": lost, then the write fails, unplugged: fails,
#  None: written), the frames sent, the chain behind the KeyboardInterrupt).
# A press lost in a drive that ended well may have kept its last stop from
# going out (the script's code can swallow it there): the stop goes out again.
LOST_ROWS = [
    ("car_stop, before the first write", "car_stop", 1, 1, ["lose"],
     [frame(10, 0, 0), STOP, STOP], []),
    ("car_stop, after the first write", "car_stop", 1, 1, ["then lose"],
     [frame(10, 0, 0), STOP, STOP], []),
    ("car_stop, before the stop", "car_stop", 1, 1, [None, "lose"],
     [frame(10, 0, 0), STOP, STOP], []),
    ("car_stop, after the stop", "car_stop", 1, 1, [None, "then lose"],
     [frame(10, 0, 0), STOP, STOP], []),
    ("line follower, its last pass", "xunxian", [1, 0, 0], [1, 0, 0], [None, "lose"],
     [frame(300, 0, 0), STOP, STOP], []),
    ("line follower, then a sensor fails", "xunxian", [1, "lose", RuntimeError("sensor gone")],
     1, [], [frame(300, 0, 0), STOP], [RuntimeError]),
    ("line follower, then the adapter is unplugged", "xunxian", 1, 1,
     ["lose, unplugged", unplugged], [], [pyserial.SerialException] * 2),
    ("car_stop, then the adapter is unplugged", "car_stop", 1, 1,
     ["lose, unplugged", unplugged], [], [pyserial.SerialException] * 2),
]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("call, left, right, writes, frames, chain",
                         [pytest.param(*r[1:], id=r[0]) for r in LOST_ROWS])
def test_a_ctrl_c_lost_in_a_finaliser_ends_the_call(gpio, chassis, board, port, fake_time, call,
                                                    left, right, writes, frames, chain):
    # Every press while the call drives ends it: also one lost after the
    # loop's last check, in the stop, or just before another error ends it.
    real_write = chassis.ser.write
    writes = list(writes)

    def write(data):
        step = writes.pop(0) if writes else None
        if step in ("lose", "lose, unplugged"):
            lose_a_ctrl_c()
        if step == "lose, unplugged" or callable(step):
            raise unplugged()
        n = real_write(data)
        if step == "then lose":
            lose_a_ctrl_c()
        return n

    levels = list(left) if isinstance(left, list) else None

    def read_left():
        if levels is None:
            return left
        while levels[0] == "lose":
            levels.pop(0)
            lose_a_ctrl_c()
        level = levels.pop(0)
        if isinstance(level, Exception):
            raise level
        return level

    chassis.ser.write = write
    board.set_input(16, read_left)
    board.set_input(12, right)
    # A script that retries on OSError: the Ctrl-C ends it at its first try.
    tries = []
    with as_a_script_has_it(), pytest.raises(KeyboardInterrupt) as err:
        retrying_on_oserror(chassis, call, tries)
    assert tries == [1]
    assert port.frames() == frames
    assert context_kinds(err.value) == chain


# (id, the call, the left sensor's reads ("ctrl-c": a press lands in the
#  read), the frames sent, the chain behind the KeyboardInterrupt)
@pytest.mark.parametrize("call, left, frames, chain", [
    pytest.param("xunxian", [1, "ctrl-c"], [frame(300, 0, 0), STOP], [],
                 id="line follower ended by Ctrl-C"),
    pytest.param("xunxian", [1, RuntimeError("sensor gone")], [frame(300, 0, 0), STOP],
                 [RuntimeError], id="line follower ended by a sensor error"),
    pytest.param("car_stop", [1], [frame(10, 0, 0), STOP], [], id="car_stop"),
])
def test_a_ctrl_c_the_script_swallows_in_the_stop_sends_it_again(gpio, board, port, fake_time,
                                                                 call, left, frames, chain):
    # A learner's car_contr that swallows everything: a press that lands in
    # it while the stop is written, before its bytes leave, must not keep the
    # stop off the wire.
    class Swallowing(gpio.Mecanum_wheel):
        def car_contr(self, *args):
            try:
                super().car_contr(*args)
            except:  # noqa: E722
                pass

    chassis = Swallowing()
    pressed = press_in_the_first_stop(chassis, STOP)
    levels = list(left)

    def read_left():
        level = levels.pop(0) if len(levels) > 1 else levels[0]
        if level == "ctrl-c":
            ctrl_c_here()
        if isinstance(level, Exception):
            raise level
        return level

    board.set_input(16, read_left)
    board.set_input(12, 1)
    with as_a_script_has_it(), pytest.raises(KeyboardInterrupt) as err:
        getattr(chassis, call)(*((0, 1) if call == "xunxian" else ()))
    assert pressed
    assert port.frames() == frames
    assert context_kinds(err.value) == chain


# (id, the call, the left sensor's reads ("ctrl-c": a press lands in the
#  read), whether a press lands in the pause after the first frame, the
#  frames sent)
SET_AGAIN_ROWS = [
    ("line follower ended by Ctrl-C, a press swallowed in its stop", "xunxian",
     [1, "ctrl-c"], False, [frame(300, 0, 0), STOP]),
    ("line follower ended well, a press swallowed in its last command", "xunxian",
     [1, 0], False, [frame(300, 0, 0), STOP]),
    ("car_stop ended by Ctrl-C, a press swallowed in its stop", "car_stop",
     [1], True, [frame(10, 0, 0), STOP]),
    ("car_stop ended well, a press swallowed in its last command", "car_stop",
     [1], False, [frame(10, 0, 0), STOP]),
]


@pytest.mark.parametrize("trigger", list(SIGINT_SET_AGAIN))
@pytest.mark.parametrize("call, left, in_pause, frames",
                         [pytest.param(*r[1:], id=r[0]) for r in SET_AGAIN_ROWS])
def test_presses_stay_counted_whatever_sets_the_handler_again(gpio, board, port, fake_time,
                                                              trigger, call, left, in_pause,
                                                              frames):
    # The learner's car_contr runs `trigger` before its first frame and
    # swallows everything in a stop: the press it swallows in the stop
    # frame's write still has the stop sent again, and ends the call.
    chassis = running_in_car_contr(gpio, trigger)()
    pressed = press_in_the_first_stop(chassis, STOP)

    def pause(seconds):
        if in_pause:
            ctrl_c_here()

    def sensor(levels, pressing):
        def read():
            level = levels.pop(0) if len(levels) > 1 else levels[0]
            if level == "ctrl-c" and pressing:
                ctrl_c_here()
            return 1 if level == "ctrl-c" else level
        return read

    fake_time.sleep = pause
    board.set_input(16, sensor(list(left), True))
    board.set_input(12, sensor(list(left), False))
    with as_a_script_has_it() as after:
        with pytest.raises(KeyboardInterrupt) as err:
            getattr(chassis, call)(*((0, 1) if call == "xunxian" else ()))
    assert chassis.ran and pressed
    assert port.frames() == frames
    assert context_kinds(err.value) == []
    assert after == [signal.default_int_handler]


def _one_pass(board):
    # The line follower's sensors: on the line once, then both off it.
    for pin in (16, 12):
        reads = iter([1])
        board.set_input(pin, lambda reads=reads: next(reads, 0))


# Python's own handler set again in the learner's car_contr (in the stop's
# command, or in every command), which swallows everything in a stop: the
# press it swallows as the stop is written went uncounted, and still the
# stop goes out last, sent again no more than twice.
@pytest.mark.parametrize("trigger", list(PYTHONS_HANDLER_AGAIN))
@pytest.mark.parametrize("when", ["stop", "every"])
@pytest.mark.parametrize("call, first", [pytest.param("car_stop", frame(10, 0, 0), id="car_stop"),
                                         pytest.param("xunxian", frame(300, 0, 0), id="xunxian")])
def test_a_press_swallowed_after_pythons_handler_is_back_still_stops(gpio, board, port,
                                                                     fake_time, trigger, when,
                                                                     call, first):
    chassis = running_in_car_contr(gpio, trigger, when)()
    pressed = press_in_the_first_stop(chassis, STOP)
    _one_pass(board)
    with as_a_script_has_it():
        try:
            getattr(chassis, call)(*((0, 1) if call == "xunxian" else ()))
        except KeyboardInterrupt:
            pass
    frames = port.frames()
    assert chassis.ran and pressed
    assert frames[0] == first and frames[1:] in ([STOP], [STOP, STOP]), frames


# Every read and change of a handler the package makes, for a drive and
# for an import, takes a press before or after it: the press is raised, the
# robot is stopped, and every handler is as it was.
def _line_follower(gpio, board, port):
    _one_pass(board)
    gpio.Mecanum_wheel().xunxian(0, 1)


def _import(gpio, board, port):
    import importlib
    import sys
    import control
    had = sys.modules.pop("control.fileio")
    try:
        importlib.import_module("control.fileio")
    finally:
        sys.modules["control.fileio"] = control.fileio = had


@pytest.mark.parametrize("what", [
    lambda gpio, board, port: gpio.Mecanum_wheel().car_stop(), _line_follower, _import,
], ids=["car_stop", "line follower", "a first import"])
def test_a_press_in_any_handler_call_is_raised_with_every_handler_back(gpio, board, port,
                                                                       fake_time, what):
    import control.fileio  # noqa: F401  (what its first import loads, loaded)
    with as_a_script_has_it(), at_terminal_defaults():
        before = dispositions()
        with pressing_in_handler_calls() as calls:
            what(gpio, board, port)
        port.written()
        assert len(calls) >= 2
        for n in range(1, len(calls) + 1):
            for when in ("before", "after"):
                gpio.old_fb = None
                with pytest.raises(KeyboardInterrupt):
                    with pressing_in_handler_calls((n, when)):
                        what(gpio, board, port)
                frames = port.frames()
                assert dispositions() == before, (n, when)
                assert not frames or frames[-1] == STOP, (n, when, frames)


# (what the script's car_contr sets SIGINT's handler to before the first
#  frame, how the call ends, what the handler is after it)
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("sets, ends", [
    # its own handler, or the press ignored: obeyed, no KeyboardInterrupt made up
    ("its own", "returned"),
    ("ignored", "returned"),
    # Python's own default handler: the press is still counted
    ("Python's default", "KeyboardInterrupt"),
])
def test_a_handler_the_script_sets_while_driving(gpio, board, port, fake_time, sets, ends):
    got, done = [], []
    handler = {"its own": lambda signum, frame: got.append(signum), "ignored": signal.SIG_IGN,
               "Python's default": signal.default_int_handler}[sets]

    class Setting(gpio.Mecanum_wheel):
        def car_contr(self, *args):
            if not done:
                done.append(signal.signal(signal.SIGINT, handler))
            return super().car_contr(*args)

    chassis = Setting()

    def sensor(*levels):
        levels = list(levels)

        def read():
            level = levels.pop(0) if len(levels) > 1 else levels[0]
            if level == "lose":
                lose_a_ctrl_c()
                return 1
            return level
        return read

    board.set_input(16, sensor(1, "lose", 0))
    board.set_input(12, sensor(1, 1, 0))
    with as_a_script_has_it() as after:
        try:
            chassis.xunxian(0, 1)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
    assert outcome == ends
    assert got == ([signal.SIGINT] if sets == "its own" else [])
    assert after == [handler]
    assert port.frames() == [frame(300, 0, 0), STOP]
