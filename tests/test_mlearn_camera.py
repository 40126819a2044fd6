import json
import os

import cv2
import numpy as np
import pytest

import control.mlearn as mlearn
from mlearn_support import said

# A recording stand-in for cv2, put in sys.modules before mlearn is imported.
RECORDER = r'''
import json, os, signal, sys, types
calls = []
def rec(*a):
    calls.append(list(a))
class VideoCapture:
    reads = []
    opened = True
    def __init__(self, src):
        rec("VideoCapture", src)
    def isOpened(self):
        rec("isOpened"); return VideoCapture.opened
    fail_read = fail_release = False
    def read(self):
        rec("read")
        if VideoCapture.fail_read: raise OSError("the read failed")
        return VideoCapture.reads.pop(0) if VideoCapture.reads else (False, None)
    def release(self):
        rec("release")
        if VideoCapture.fail_release: raise OSError("the release failed")
cv2 = types.ModuleType("cv2")
cv2.VideoCapture = VideoCapture
cv2.fail_show = False
def imshow(title, img):
    rec("imshow", title, img)
    if cv2.fail_show: raise RuntimeError("no display")
cv2.imshow = imshow
cv2.imwrite = lambda p, img: rec("imwrite", p, img) or not p.endswith("/2.jpg")
cv2.interrupt_at = None
def waitKey(d):
    rec("waitKey", d)
    if cv2.interrupt_at is not None and sum(c[0] == "waitKey" for c in calls) == cv2.interrupt_at:
        os.kill(os.getpid(), signal.SIGINT)
    return -1
cv2.waitKey = waitKey
cv2.destroyAllWindows = lambda: rec("destroyAllWindows")
cv2.imread = lambda p: rec("imread", p) or "pic:" + os.path.basename(p)
sys.modules["cv2"] = cv2
import control.mlearn as m
assert m.cv2 is cv2
'''


def recorded(run_py, body, cwd):
    res = run_py(RECORDER + body + "\nprint(json.dumps(calls, ensure_ascii=False))\n", cwd=str(cwd))
    *printed, calls = res.stdout.splitlines()
    return printed, json.loads(calls)


def test_capture_cycles_titles_waits_and_release(run_py, tmp_path):
    (tmp_path / "root").mkdir()
    printed, calls = recorded(run_py, (
        "VideoCapture.reads = [(True, 'f0'), (False, None), (True, 'f2'), (1, 'f3')]\n"
        "print(m.viedo_to_photo('cam.avi', 4, 'root', 'k'))\n"), tmp_path)
    assert (tmp_path / "root" / "k").is_dir()
    k = "root/k"
    assert calls == [
        ["VideoCapture", "cam.avi"], ["isOpened"],
        ["read"], ["imshow", "img", "f0"], ["imwrite", k + "/0.jpg", "f0"], ["waitKey", 50],
        ["read"], ["waitKey", 50],
        ["read"], ["imshow", "img", "f2"], ["imwrite", k + "/2.jpg", "f2"], ["waitKey", 50],
        ["read"], ["imshow", "img", "f3"], ["imwrite", k + "/3.jpg", "f3"], ["waitKey", 50],
        ["destroyAllWindows"], ["release"]]
    # The refused write is named; the cycle goes on.
    assert printed == ["('图片保存失败：', 'root/k/2.jpg')", "None"]


@pytest.fixture
def workdir_with_root(tmp_path):
    """A working directory holding an empty folder "root"."""
    (tmp_path / "root").mkdir()
    return tmp_path


@pytest.mark.parametrize("setup, tail", [
    # An error in flight: the device is still given back, no window closed.
    ("VideoCapture.reads = [(True, 'f0')]; cv2.fail_show = True",
     [["read"], ["imshow", "img", "f0"], ["release"]]),
    # Ctrl-C during a wait gets through at once.
    ("VideoCapture.reads = [(True, 'f0')] * 9; cv2.interrupt_at = 2",
     [["read"], ["imshow", "img", "f0"], ["imwrite", "root/k/0.jpg", "f0"], ["waitKey", 50],
      ["read"], ["imshow", "img", "f0"], ["imwrite", "root/k/1.jpg", "f0"], ["waitKey", 50],
      ["release"]]),
])
def test_the_device_is_released_on_every_way_out(run_py, workdir_with_root, setup, tail):
    printed, calls = recorded(run_py, setup + "\n"
                              "try: m.viedo_to_photo(0, 5, 'root', 'k')\n"
                              "except BaseException as e: print(type(e).__name__)\n", workdir_with_root)
    assert calls == [["VideoCapture", 0], ["isOpened"]] + tail
    assert printed[0] in ("RuntimeError", "KeyboardInterrupt")


def test_a_failing_release_does_not_hide_why_the_capture_failed(run_py, workdir_with_root):
    printed, calls = recorded(run_py, "VideoCapture.fail_read = VideoCapture.fail_release = True\n"
                              "try: m.viedo_to_photo(0, 5, 'root', 'k')\n"
                              "except BaseException as e: print(type(e).__name__, e)\n", workdir_with_root)
    assert calls == [["VideoCapture", 0], ["isOpened"], ["read"], ["release"]]
    assert printed == ["OSError the read failed"]


def test_a_device_that_does_not_open_is_named_once(run_py, workdir_with_root):
    printed, calls = recorded(run_py, "VideoCapture.opened = False\n"
                              "m.viedo_to_photo(3, 2, 'root', 'k')\n", workdir_with_root)
    assert printed == ["('摄像头打开失败：', 3)"]
    assert calls == [["VideoCapture", 3], ["isOpened"], ["read"], ["waitKey", 50], ["read"],
                     ["waitKey", 50], ["destroyAllWindows"], ["release"]]


def test_picshow_counts_through_the_classes(run_py, tmp_path):
    for cls, n in (("a", 2), ("b", 2), ("c.d", 3)):
        (tmp_path / "root" / cls).mkdir(parents=True)
        for i in range(n):
            (tmp_path / "root" / cls / ("p%d.jpg" % i)).write_bytes(b"")
    classes = [c for c in os.listdir(tmp_path / "root") if "." not in c]
    third = os.listdir(tmp_path / "root" / classes[1])[0]
    printed, calls = recorded(run_py, "print(m.picshow('root', 3))\n"
                              "for j in (0, 5, -1, '1', 2.5): m.picshow(pic_path='root', j=j)\n"
                              "m.cv2 = types.SimpleNamespace(imread=lambda p: rec('other', p),"
                              " imshow=lambda t, i: None, waitKey=lambda d: None)\n"
                              "m.picshow('root', 1)\n", tmp_path)
    assert printed == ["None"]
    # The 2 s wait goes in the shared layer's steps; this waitKey returns at
    # once, as the library's does without a window, so one step is made.
    assert calls[:3] == [["imread", "root/%s/%s" % (classes[1], third)],
                         ["imshow", "第3张图片", "pic:" + third], ["waitKey", 50]]
    # No other j matches, and a script's own cv2 is obeyed.
    assert len(calls) == 4 and calls[3][0] == "other"
    (tmp_path / "root" / "zz").write_text("no dot, not a folder")
    res = run_py(RECORDER + "m.picshow('root', 1)\n", cwd=str(tmp_path), check=False)
    assert "NotADirectoryError" in res.stderr


# ---- with the real OpenCV under Xvfb --------------------------------------------------

def make_video(path, frames, size=(320, 240)):
    out = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, size)
    for i in range(frames):
        out.write(np.full((size[1], size[0], 3), (i * 40, 100, 200 - i * 30), np.uint8))
    out.release()



def test_video_file_frames_become_pictures(tmp_path):
    make_video(tmp_path / "v.avi", 5)
    (tmp_path / "set" / "cls").mkdir(parents=True)
    (tmp_path / "set" / "cls" / "keep.txt").write_text("x")
    r, lines = said(mlearn.viedo_to_photo, str(tmp_path / "v.avi"), 3, str(tmp_path / "set"), "cls")
    assert r is None and lines == []
    assert sorted(os.listdir(tmp_path / "set" / "cls")) == ["0.jpg", "1.jpg", "2.jpg", "keep.txt"]
    img = cv2.imread(str(tmp_path / "set" / "cls" / "1.jpg"))
    assert img.shape == (240, 320, 3) and abs(int(img[5, 5, 0]) - 40) < 8
    # Fewer frames than cycles: file numbers follow the cycle, reads just fail.
    make_video(tmp_path / "short.avi", 2)
    r, lines = said(mlearn.viedo_to_photo, str(tmp_path / "short.avi"), 4, str(tmp_path / "set"), "new")
    assert lines == [] and sorted(os.listdir(tmp_path / "set" / "new")) == ["0.jpg", "1.jpg"]
    r, lines = said(mlearn.viedo_to_photo, str(tmp_path / "v.avi"), 0, str(tmp_path / "set"), "zero")
    assert lines == [] and os.listdir(tmp_path / "set" / "zero") == []


def test_an_image_sequence_as_the_camera(tmp_path, image_sequence):
    source, frames = image_sequence(n=2, size=(160, 120))
    r, lines = said(mlearn.viedo_to_photo, source, 3, str(tmp_path), "seq_cls")
    assert lines == [] and sorted(os.listdir(tmp_path / "seq_cls")) == ["0.jpg", "1.jpg"]
    got = cv2.imread(str(tmp_path / "seq_cls" / "1.jpg"))
    assert got.shape == frames[1].shape and np.abs(got.astype(int) - frames[1]).mean() < 8


def test_no_camera_and_unwritable_folder(tmp_path):
    missing = str(tmp_path / "no_camera.avi")
    r, lines = said(mlearn.viedo_to_photo, missing, 2, str(tmp_path), "cls")
    assert r is None and lines == ["('摄像头打开失败：', %r)" % missing]
    assert os.listdir(tmp_path / "cls") == []
    make_video(tmp_path / "v.avi", 2)
    (tmp_path / "taken").write_text("a file holds the folder's name")
    _, lines = said(mlearn.viedo_to_photo, str(tmp_path / "v.avi"), 2, str(tmp_path), "taken")
    assert lines == ["('图片保存失败：', %r)" % (str(tmp_path / "taken") + "/%d.jpg" % i) for i in range(2)]
    with pytest.raises(FileNotFoundError):
        mlearn.viedo_to_photo(str(tmp_path / "v.avi"), 2, str(tmp_path / "nowhere"), "cls")
    with pytest.raises(UnicodeEncodeError):
        mlearn.viedo_to_photo("\udcff.avi", 2, str(tmp_path), "cls")


def test_picshow_leaves_its_window_open(tmp_path):
    put = tmp_path / "set" / "a"
    put.mkdir(parents=True)
    assert cv2.imwrite(str(put / "p.png"), np.full((30, 40, 3), 200, np.uint8))
    assert mlearn.picshow(str(tmp_path / "set"), 1) is None
    assert cv2.getWindowProperty("第1张图片", cv2.WND_PROP_VISIBLE) >= 0
    cv2.destroyAllWindows()
    cv2.waitKey(1)
