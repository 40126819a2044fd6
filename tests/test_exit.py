"""Exit: a script that imports a module and ends with objects of every class
still alive (captures, windows, serial ports, PWM, music) exits with
status 0, like the same script on modules written in Python, and with its
own status when it ends by sys.exit or an error."""
import subprocess

import pytest

from child_runner import child_env, run_child
import fuzz_support as fz

# The fuzz's sandbox gives every class of the module an object (whatever
# plausible arguments construct it), with data paths in the sandbox and the
# serial port on a pseudo-terminal; EXTRA then takes the resources a script
# would hold at its end.
CHILD = """
import os, sys
import fuzz_support as fz
os.chdir(os.path.join(%(root)r, "work"))
w = fz.Worker(%(module)r, %(root)r)
mod = w.mod
root = %(root)r
kept = [w.instance(c) for c in {t.cls for t in w.targets if t.cls is not None}]
kept += [p for p in w.protos.values()]
%(extra)s
print("ALIVE", sorted(type(k).__name__ + ("" if vars(k) else "(bare)") for k in kept), flush=True)
%(ending)s
"""

# A capture open on an image sequence and its frame in a window.
CAMERA = """
b = mod.%s()
b.camera(root + "/seq/%%03d.png")
b.get_img()
b.show_image("exit")
b.delay(1)
kept.append(b)
"""

EXTRA = {
    "imaging": CAMERA % "basicImg",
    "perception": CAMERA % "Img",
    "gpio": """
kept.append(mod.Mecanum_wheel())
kept[-1].car_go(100)
pwm = mod.PWM(0)
pwm.pwm_start()
kept.append(pwm)
soft = mod.IoToPwm(1)
soft.start()
kept.append(soft)
s = mod.servo(3)
s.init_servo()
kept += [s, mod.Led(4), mod.Io(5)]
kept[-2].openled()
""",
    "fileio": """
f = mod.Common_file("fuzz.txt", "r")
f.read_a_line()
kept += [f, mod.Json("fuzz.json", "r"), mod.CSV("fuzz.csv")]
""",
    "vocal": """
import subprocess, wave
path = os.path.join(mod.audio_path, "exit.wav")
with wave.open(path, "wb") as wf:
    wf.setnchannels(1); wf.setsampwidth(2); wf.setframerate(16000)
    wf.writeframes(b"\\x00\\x10" * 16000 * 5)
subprocess.run(["lame", "--quiet", path, path[:-4] + ".mp3"], check=True)
v = mod.Vocal()
v.timeTickStr_tts = ""
v.play_music("exit", model=0)
kept.append(v)
""",
    "mlearn": """
d = mod.Datasets()
d.get_Built_data("iris")
k = mod.KNeighborsClassifier()
k.fit(d.X, d.Y)
kept += [d, k]
""",
}


def exit_child(module, tmp_path, ending=""):
    (tmp_path / "work").mkdir()
    code = CHILD % {"root": str(tmp_path), "module": module,
                    "extra": EXTRA.get(module, ""), "ending": ending}
    res = run_child(code, env=child_env({"HOME": str(tmp_path)}, settings=tmp_path),
                    stdin=subprocess.DEVNULL, timeout=120, errors="replace")
    out = res.stdout + res.stderr
    assert "ALIVE" in out, out
    return res.returncode, out


@pytest.mark.parametrize("module", fz.modules())
def test_exit_with_objects_alive(module, tmp_path):
    status, out = exit_child(module, tmp_path)
    assert status == 0, out


# The modules holding a capture and a window, a serial port and PWM outputs.
@pytest.mark.parametrize("module", ["imaging", "gpio"])
@pytest.mark.parametrize("ending, expected", [
    ("sys.exit(3)", 3),
    ("raise RuntimeError('the script failed')", 1),
])
def test_exit_status_of_a_script_that_ends_early(module, ending, expected, tmp_path):
    status, out = exit_child(module, tmp_path, ending)
    assert status == expected, out
    assert "Fatal Python error" not in out and "terminate called" not in out
