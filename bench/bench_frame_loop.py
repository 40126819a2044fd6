"""Frame loop through basicImg against the same calls written on cv2 directly.

Reads every frame of a generated 640x480 video, mirrors it, resizes it and
shows it, in both variants, alternating rounds in one run; prints the ratio.

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_frame_loop.py
"""
import sys

import cv2
import numpy as np

from control import imaging
from benchlib import best_times, direct_frames, package_frames, ratio_line, rounds_line, silence, video

FRAMES = 200
ROUNDS = 6


def frames():
    """Frame i of the video: a noise picture moved i * 3 pixels right."""
    base = np.random.default_rng(0).integers(0, 255, (480, 640, 3), dtype=np.uint8)
    return lambda i: np.roll(base, i * 3, axis=1)


def package_step(b):
    b.img_flip()
    b.resize((320, 240))
    b.show_image("bench")
    b.delay(1)


def direct_step(frame):
    img = frame
    img = cv2.flip(img, 1)
    img = cv2.resize(img, (320, 240))
    cv2.imshow("bench", img)
    cv2.waitKey(1)


def through_package(path):
    return package_frames(imaging.basicImg(), path, package_step)


def direct(path):
    return direct_frames(path, direct_step)


def main():
    with video(FRAMES, frames()) as (_, path):
        silence(imaging)
        pkg, ref = best_times(through_package, direct, ROUNDS, FRAMES, path)
    print(rounds_line(FRAMES, ROUNDS))
    print(ratio_line("basicImg", pkg, ref, FRAMES))


if __name__ == "__main__":
    sys.exit(main())
