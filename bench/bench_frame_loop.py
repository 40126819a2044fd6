"""Frame loop through basicImg against the same calls written on cv2 directly.

Reads every frame of a generated 640x480 video, mirrors it, resizes it and
shows it, in both variants, alternating rounds in one run; prints the ratio.

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_frame_loop.py
"""
import os
import sys
import tempfile

import cv2
import numpy as np

from control import imaging
from benchlib import best_times, ratio_line, write_video

FRAMES = 200
ROUNDS = 6


def make_video(path):
    base = np.random.default_rng(0).integers(0, 255, (480, 640, 3), dtype=np.uint8)
    write_video(path, FRAMES, lambda i: np.roll(base, i * 3, axis=1))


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
        pkg, ref = best_times(through_package, direct, ROUNDS, FRAMES, path)
        cv2.destroyAllWindows()
    print("frames per round: %d, best of %d rounds" % (FRAMES, ROUNDS))
    print(ratio_line("basicImg", pkg, ref, FRAMES))

if __name__ == "__main__":
    sys.exit(main())
