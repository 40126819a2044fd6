"""Exit: a script that imports every module of the package and leaves
objects of every class alive (a capture, windows, a serial port, PWM
outputs) ends with status 0, also when it ends by an error or sys.exit."""
import pytest

EXIT = """
import importlib, os, sys
import numpy as np
sys.path.insert(0, {tests!r})
from conftest import BUILD
from gpio_support import Port
names = sorted(f.split(".")[0] for f in os.listdir(os.path.join(BUILD, "python", "control"))
               if f.endswith(".so"))
mods = {{n: importlib.import_module("control." + n) for n in names}}
port = Port()
mods["gpio"].serial = port.module()
kept = []
for n, m in mods.items():
    for k, cls in sorted(vars(m).items()):
        if isinstance(cls, type) and cls.__module__ == m.__name__:
            for args in [(), (0,), (1,), ("fuzz.txt", "r"), ("fuzz.txt",), ("一二三",)]:
                try:
                    kept.append(cls(*args))
                    break
                except Exception:
                    pass
from control import imaging, gpio
b = imaging.basicImg()
b.camera({video!r})
b.get_img()
b.show_image("left open")
b.delay(1)
w = gpio.Mecanum_wheel()
w.car_go(100)
pwm = gpio.IoToPwm(5)
pwm.start()
kept += [b, w, pwm]
{ending}
"""


@pytest.mark.parametrize("ending, status", [
    ("", 0),
    ("sys.exit(3)", 3),
    ("raise RuntimeError('the script failed')", 1),
])
def test_exit_with_objects_of_every_class_alive(run_py, image_sequence, tmp_path, ending, status):
    import os
    video, _ = image_sequence(3)
    code = EXIT.format(tests=os.path.dirname(os.path.abspath(__file__)), video=video,
                       ending=ending)
    res = run_py(code, cwd=str(tmp_path), check=False, timeout=120)
    assert res.returncode == status, res.stderr[-3000:]
    assert "Fatal Python error" not in res.stderr and "terminate called" not in res.stderr
