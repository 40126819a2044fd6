"""What the benchmarks share: the test folder's plain-Python twins on the
path, a generated MJPG video in a temporary folder, the frame loops through
basicImg and on cv2 directly, rounds that alternate which variant goes
first, and the printed ratio."""
import contextlib
import os
import shutil
import sys
import tempfile
import time

# OpenCV is imported where it is used: the text benchmarks do without it.
TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"


def tests_on_path():
    """Makes tests/ importable: the plain-Python twins (reference) and the
    test helpers the benchmarks compare against."""
    sys.path.insert(0, TESTS)


def write_video(path, frames, frame_at, size=(640, 480), fps=25):
    """Writes frames frame_at(0) .. frame_at(frames - 1) as an MJPG video."""
    import cv2

    out = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), fps, size)
    if not out.isOpened():
        raise SystemExit("cannot write %s" % path)
    for i in range(frames):
        out.write(frame_at(i))
    out.release()


@contextlib.contextmanager
def video(frames, frame_at):
    """A temporary folder with the video of frame_at written as bench.avi in
    it: yields (folder, video path); closes the windows on the way out."""
    import cv2

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.avi")
        write_video(path, frames, frame_at)
        yield d, path
        cv2.destroyAllWindows()


def silence(module):
    """Silences the module's console lines (the end-of-video message)."""
    module.print = lambda *a, **k: None


def face_models(perception, root):
    """A model folder under root with the face cascade as face_0.xml, which
    Img's constructor loads; perception.model_path points at it. Returns it."""
    model_dir = os.path.join(root, "model") + "/"
    os.makedirs(model_dir)
    if os.path.exists(CASCADE):
        shutil.copy(CASCADE, model_dir + "face_0.xml")
    perception.model_path = model_dir
    return model_dir


def package_frames(b, path, step):
    """Every frame of the video at path through basicImg b (camera, get_img
    until no frame comes, close_camera), step(b) on each; returns the count."""
    b.camera(path)
    n = 0
    while True:
        b.get_img()
        if not b.ret:
            break
        step(b)
        n += 1
    b.close_camera()
    return n


def direct_frames(path, step):
    """Every frame of the video at path read with cv2 directly, step(frame)
    on each; returns the count."""
    import cv2

    cam = cv2.VideoCapture(path)
    n = 0
    while True:
        ret, frame = cam.read()
        if not ret:
            break
        step(frame)
        n += 1
    cam.release()
    return n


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


def rounds_line(frames, rounds):
    return "frames per round: %d, best of %d rounds" % (frames, rounds)


def ratio_line(label, pkg, ref, frames, unit="frame", direct="Python direct"):
    return "%s: %.2f ms/%s, %s %.2f ms/%s, ratio package/direct %.3f (overhead %+.1f %%)" % (
        label, pkg / frames * 1e3, unit, direct, ref / frames * 1e3, unit, pkg / ref, (pkg / ref - 1) * 100)
