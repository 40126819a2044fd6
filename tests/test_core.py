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
    res = run_py(RECURSION, timeout=60)
    assert res.stdout.splitlines() == [
        "RecursionError: maximum recursion depth exceeded while calling a Python object"] * 3
