"""basicImg's image operations against the same cv2 and NumPy calls in Python.

Two loops over a generated 640x480 video, each through basicImg and written
directly, alternating rounds in one run; prints both ratios:
  skin smoothing:  get_img, beauty_face, delay
  line and shapes: get_img, the four 2-form line measurements, BGR2GRAY,
                   GRAY2BIN, bin_detect, then detect and cnt_center of each contour

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_imaging_ops.py
"""
import sys

import cv2
import numpy as np

from control import imaging
from benchlib import (best_times, direct_frames, package_frames, ratio_line, rounds_line, silence,
                      tests_on_path, video)

tests_on_path()
from reference import imaging as plain  # noqa: E402

FRAMES = 60
ROUNDS = 5


def frames():
    rng = np.random.default_rng(0)

    def frame_at(i):
        # Light ground with a leaning dark line above a dark strip of light shapes.
        f = np.full((480, 640, 3), 200, np.uint8)
        f += rng.integers(0, 20, f.shape, dtype=np.uint8)
        cv2.line(f, (250 + i, 0), (350 - i, 300), (20, 20, 20), 40)
        f[300:] = 25
        dx = i % 40
        cv2.circle(f, (80 + dx, 390), 50, (250, 250, 250), -1)
        f[340:440, 180 + dx:280 + dx] = 250
        f[360:420, 320 + dx:470 + dx] = 250
        cv2.fillPoly(f, [np.array([[500 + dx, 440], [600 + dx, 440], [550 + dx, 340]], np.int32)], (250, 250, 250))
        return f

    return frame_at


# ---- through the package ----------------------------------------------------------

def smoothing_step(b):
    b.beauty_face()
    b.delay(1)


def shapes_step(b):
    b.offset_calculate2()
    b.line_angle2()
    b.offset2()
    b.dotted_line2()
    b.BGR2GRAY()
    b.GRAY2BIN()
    for c in b.bin_detect():
        b.detect(c, "正方形")
        b.cnt_center(c)


def smoothing_package(path):
    return package_frames(imaging.basicImg(), path, smoothing_step)


def shapes_package(path):
    return package_frames(imaging.basicImg(), path, shapes_step)


# ---- the same calls written directly ------------------------------------------------

def smoothing_frame(frame):
    plain.beauty(frame)
    cv2.waitKey(1)


def shapes_frame(frame):
    pic = plain.line_pic(frame)
    plain.offset(pic.shape[0] // 2, pic)
    plain.angle(plain.line_pic(frame))
    plain.presence(plain.line_pic(frame))
    plain.dotted(plain.line_pic(frame))
    img = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    img = cv2.threshold(img, 0, 255, cv2.THRESH_OTSU)[1]
    for c in plain.contours(img):
        plain.shape_is(c, "正方形")
        plain.center(c)


def smoothing_direct(path):
    return direct_frames(path, smoothing_frame)


def shapes_direct(path):
    return direct_frames(path, shapes_frame)


def main():
    with video(FRAMES, frames()) as (_, path):
        silence(imaging)
        for label, package, direct in [("skin smoothing", smoothing_package, smoothing_direct),
                                       ("line and shapes", shapes_package, shapes_direct)]:
            pkg, ref = best_times(package, direct, ROUNDS, FRAMES, path)
            print(ratio_line(label, pkg, ref, FRAMES))
    print(rounds_line(FRAMES, ROUNDS))


if __name__ == "__main__":
    sys.exit(main())
