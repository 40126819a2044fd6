"""Frame loop through basicImg against the same calls written on cv2 directly.

Reads every frame of a generated 640x480 video, mirrors it, resizes it and
shows it, in both variants, alternating rounds in one run; prints the ratio.

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_frame_loop.py
"""
import os
import sys
import tempfile
import time

import cv2
import numpy as np

from control import imaging

FRAMES = 200
ROUNDS = 6


def make_video(path):
    out = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25, (640, 480))
    rng = np.random.default_rng(0)
    base = rng.integers(0, 255, (480, 640, 3), dtype=np.uint8)
    for i in range(FRAMES):
        out.write(np.roll(base, i * 3, axis=1))
    out.release()


def through_package(path):
    b = imaging.basicImg()
    b.camera(path)
    n = 0
    while True:
        b.get_img()
        if not b.ret:
            break
        b.img_flip()
        b.resize((320, 240))
        b.show_image("bench")
        b.delay(1)
        n += 1
    b.close_camera()
    return n


def direct(path):
    cam = cv2.VideoCapture(path)
    n = 0
    img = None
    while True:
        ret, frame = cam.read()
        if not ret:
            break
        img = frame
        img = cv2.flip(img, 1)
        img = cv2.resize(img, (320, 240))
        cv2.imshow("bench", img)
        cv2.waitKey(1)
        n += 1
    cam.release()
    return n


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.avi")
        make_video(path)
        # Silence the package's end-of-video message.
        imaging.print = lambda *a, **k: None
        times = {"package": [], "direct": []}
        variants = [("package", through_package), ("direct", direct)]
        for r in range(ROUNDS):
            # Alternate which variant goes first, so neither always runs warm.
            for name, fn in variants[::1 if r % 2 == 0 else -1]:
                t0 = time.perf_counter()
                n = fn(path)
                times[name].append(time.perf_counter() - t0)
                assert n == FRAMES, n
        cv2.destroyAllWindows()
    pkg, ref = min(times["package"]), min(times["direct"])
    print("frames per round: %d, best of %d rounds" % (FRAMES, ROUNDS))
    print("basicImg: %.1f ms/frame   cv2 direct: %.1f ms/frame" % (pkg / FRAMES * 1e3, ref / FRAMES * 1e3))
    print("ratio package/direct: %.3f (overhead %+.1f %%)" % (pkg / ref, (pkg / ref - 1) * 100))


if __name__ == "__main__":
    sys.exit(main())
