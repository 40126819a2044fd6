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
import time
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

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


def python_downsample(src, dst, inrate=48000, outrate=16000, inchannels=1, outchannels=1):
    if not os.path.exists(src):
        print("没有旧音频文件")
        return False
    if not os.path.exists(os.path.dirname(dst)):
        os.makedirs(os.path.dirname(dst))
    try:
        s_read = wave.open(src, "rb")
        params = s_read.getparams()
        nchannels, sampwidth, framerate, nframes = params[:4]
        s_write = wave.open(dst, "wb")
    except BaseException:
        print("打开旧音频文件失败")
        return False
    n_frames = s_read.getnframes()
    data = s_read.readframes(n_frames)
    try:
        converted = audioop.ratecv(data, 2, inchannels, inrate, outrate, None)
        if outchannels == 1 and inchannels != 1:
            converted = audioop.tomono(converted[0], 2, 1, 0)
            frames = converted
        else:
            frames = converted[0]
    except BaseException:
        print("转换格式失败")
        return False
    try:
        s_write.setparams((outchannels, 2, outrate, 0, "NONE", "Uncompressed"))
        s_write.writeframes(frames)
    except Exception as e:
        print(e)
        print("保存新音频失败")
        return False
    try:
        s_read.close()
        s_write.close()
    except BaseException:
        print("无法关闭音频文件")
        return False
    return True


def main():
    with tempfile.TemporaryDirectory() as d:
        vocal = load_vocal(d)
        v = vocal.Vocal()
        src = os.path.join(d, "src.wav")
        make_wav(src)
        dst = os.path.join(d, "out", "dst.wav")
        times = {"package": [], "python": []}
        variants = [("package", lambda: v.downsampleWav(src, dst, inchannels=2)),
                    ("python", lambda: python_downsample(src, dst, inchannels=2))]
        for r in range(ROUNDS):
            for name, fn in variants[::1 if r % 2 == 0 else -1]:
                t0 = time.perf_counter()
                for _ in range(CALLS):
                    assert fn() is True
                times[name].append(time.perf_counter() - t0)
    pkg, ref = min(times["package"]), min(times["python"])
    print("3 s of 48 kHz stereo to 16 kHz mono, %d calls per round, best of %d rounds" %
          (CALLS, ROUNDS))
    print("downsampleWav: %.2f ms/call   Python: %.2f ms/call" % (pkg / CALLS * 1e3,
                                                               ref / CALLS * 1e3))
    print("ratio package/python: %.3f (overhead %+.1f %%)" % (pkg / ref, (pkg / ref - 1) * 100))


if __name__ == "__main__":
    sys.exit(main())
