"""What the video benchmarks share: a generated MJPG video, rounds that
alternate which variant goes first, and the printed ratio."""
import time

import cv2


def write_video(path, frames, frame_at, size=(640, 480), fps=25):
    """Writes frames frame_at(0) .. frame_at(frames - 1) as an MJPG video."""
    out = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), fps, size)
    for i in range(frames):
        out.write(frame_at(i))
    out.release()


def best_times(package, direct, rounds, frames, *args):
    """Runs both variants `rounds` times on args, alternating which goes first
    so neither always runs warm; each must go through `frames` frames.
    Returns the best time of each: (package, direct)."""
    times = {package: [], direct: []}
    for r in range(rounds):
        for fn in (package, direct) if r % 2 == 0 else (direct, package):
            t0 = time.perf_counter()
            n = fn(*args)
            times[fn].append(time.perf_counter() - t0)
            assert n == frames, n
    return min(times[package]), min(times[direct])


def ratio_line(label, pkg, ref, frames, unit="frame", direct="Python direct"):
    return "%s: %.2f ms/%s, %s %.2f ms/%s, ratio package/direct %.3f (overhead %+.1f %%)" % (
        label, pkg / frames * 1e3, unit, direct, ref / frames * 1e3, unit, pkg / ref, (pkg / ref - 1) * 100)
