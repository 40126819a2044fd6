"""WAV conversion through Vocal.downsampleWav against the same calls written
in Python.

Converts a three-second 48 kHz stereo 16-bit WAV to 16 kHz mono in both
variants, alternating rounds in one run, and prints the ratio. vocal is
imported with its data root under a temporary folder.

    PYTHONPATH=build/python:build/standins /usr/bin/python3 bench/bench_downsample.py
"""
import importlib
import os
import struct
import sys
import tempfile
import wave

from benchlib import best_times, tests_on_path

tests_on_path()
from reference import vocal as plain  # noqa: E402

ROUNDS = 15
CALLS = 10


def make_wav(path):
    n = 3 * 48000
    frames = struct.pack("<%dh" % (2 * n), *[(i * 37) % 20000 - 10000 for i in range(2 * n)])
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(frames)


def load_vocal(root):
    # The data root follows the working-directory rule, so nothing under
    # /home/pi is touched.
    os.environ["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"
    for name in ["os", "wave", "time", "audioop", "pyaudio", "pygame", "requests",
                 "urllib.parse", "aip.speech"]:
        importlib.import_module(name)
    os.environ["SDL_AUDIODRIVER"] = os.environ.get("SDL_AUDIODRIVER", "dummy")
    os.environ["CONTROL_VOCAL_SETTINGS"] = os.path.join(root, "none")
    cwd, plat = os.getcwd(), sys.platform
    os.chdir(root)
    sys.platform = "win32"
    try:
        from control import vocal
    finally:
        sys.platform = plat
        os.chdir(cwd)
    return vocal


def calls(downsample, src, dst):
    """CALLS conversions in a row; returns how many succeeded."""
    return sum(downsample(src, dst, inchannels=2) is True for _ in range(CALLS))


def main():
    with tempfile.TemporaryDirectory() as d:
        vocal = load_vocal(d)
        v = vocal.Vocal()
        src = os.path.join(d, "src.wav")
        make_wav(src)
        dst = os.path.join(d, "out", "dst.wav")
        pkg, ref = best_times(lambda: calls(v.downsampleWav, src, dst),
                              lambda: calls(plain.downsampleWav, src, dst), ROUNDS, CALLS)
    print("3 s of 48 kHz stereo to 16 kHz mono, %d calls per round, best of %d rounds" %
          (CALLS, ROUNDS))
    print("downsampleWav: %.2f ms/call   Python: %.2f ms/call" % (pkg / CALLS * 1e3,
                                                               ref / CALLS * 1e3))
    print("ratio package/python: %.3f (overhead %+.1f %%)" % (pkg / ref, (pkg / ref - 1) * 100))


if __name__ == "__main__":
    sys.exit(main())
