"""Colour tracking on a 640x480 video: Img.color_detect against the same
OpenCV steps written directly in Python, timed side by side in one run.

    PYTHONPATH=build/python:build/standins /usr/bin/python3 bench/bench_color_detect.py

The disc stays small enough (box up to 60 pixels) that no window opens, so
no display is needed and the timing holds the tracking steps alone.
"""
import math
import os
import sys
import tempfile
import time

import cv2
import numpy as np

from control import perception
from benchlib import face_models, tests_on_path, write_video

tests_on_path()
from reference.perception import ColorTracker  # noqa: E402

FRAMES = 150
ROUNDS = 8
SIZE = (640, 480)


def disc_frames():
    """A blue disc circling over a noisy grey background; every 10th frame has none."""
    rng = np.random.default_rng(7)

    def frame_at(i):
        frame = rng.integers(60, 120, (SIZE[1], SIZE[0], 3), dtype=np.uint8)
        if i % 10:
            t = 2 * math.pi * i / FRAMES
            centre = (int(320 + 200 * math.cos(t)), int(240 + 150 * math.sin(t)))
            cv2.circle(frame, centre, 25, (255, 0, 0), -1)
        return frame

    return frame_at


def read_frames(path):
    cap = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        frames.append(frame)
    cap.release()
    return frames


def run_both(pkg, plain, frames, pkg_first, ratios):
    """Both trackers on every frame in turn, so that both meet the same
    caches and clock; appends each frame's time ratio, returns the totals."""
    t_pkg = t_py = 0.0
    clock = time.perf_counter
    order = ((pkg, 0), (plain, 1)) if pkg_first else ((plain, 1), (pkg, 0))
    for f in frames:
        took = [0.0, 0.0]
        seen = [None, None]
        for tracker, k in order:
            tracker.img = f
            start = clock()
            tracker.color_detect()
            took[k] = clock() - start
            seen[k] = (tracker.color_data, tracker.midle, tracker.distance, list(tracker.pts))
        if seen[0] != seen[1]:
            raise SystemExit("results differ between the package and plain Python")
        t_pkg += took[0]
        t_py += took[1]
        ratios.append(took[0] / took[1])
    return t_pkg, t_py


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "track.avi")
        write_video(path, FRAMES, disc_frames(), SIZE, 30)
        frames = read_frames(path)
    assert len(frames) == FRAMES and frames[0].shape == (SIZE[1], SIZE[0], 3)

    # The constructor loads the default face cascade from the model folder;
    # one in place keeps the library from complaining about a missing file.
    with tempfile.TemporaryDirectory() as d:
        face_models(perception, d)
        img = perception.Img()
    img.color_detect_init("blue")
    plain = ColorTracker()
    run_both(img, plain, frames[:10], True, [])  # warm-up
    tot_pkg = tot_py = 0.0
    ratios = []
    for r in range(ROUNDS):
        t_pkg, t_py = run_both(img, plain, frames, r % 2 == 0, ratios)
        tot_pkg += t_pkg
        tot_py += t_py

    n = len(frames) * ROUNDS
    print("frames: %d x %d, %d in %d rounds" % (SIZE[0], SIZE[1], n, ROUNDS))
    print("Img.color_detect: %.3f ms/frame" % (1000 * tot_pkg / n))
    print("plain Python:     %.3f ms/frame" % (1000 * tot_py / n))
    # The median of the per-frame ratios: the library's worker threads make
    # single frames jitter both ways.
    ratio = float(np.median(ratios))
    print("ratio package/python: %.3f (overhead %+.1f %%)" % (ratio, 100 * (ratio - 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
