"""control.perception: Img, face overlays, colour thresholds and tracking."""
import math
import os
import subprocess
import sys
import threading
import time
from collections import deque

import cv2
import numpy as np
import pytest

from child_runner import BUILD_PATHS, ROOT, limit, run_child
from perception_support import ASTRONAUT, CASCADE
from support import find_window, xdo

import surface
from control import imaging
from control import perception

pytestmark = pytest.mark.usefixtures("no_windows_left")

GLOBALS = ["os", "cv2", "sys", "Image", "np", "deque", "math", "basicImg", "mp",
           "system_platform", "main_path", "picture_path", "model_path", "d_path",
           "dat_path", "items_num", "items_dir", "move", "Assist_converse", "new_file", "Img"]

COLOURS = {
    "red": ([0, 142, 104], [10, 255, 255]),
    "green": ([35, 43, 46], [77, 255, 255]),
    "yellow": ([26, 43, 46], [34, 255, 255]),
    "blue": ([80, 43, 46], [124, 255, 255]),
    "orange": ([11, 43, 46], [25, 255, 255]),
    "black": ([0, 0, 0], [180, 255, 46]),
    "white": ([0, 0, 221], [180, 30, 255]),
    "gray": ([0, 0, 46], [180, 43, 220]),
    "purple": ([125, 43, 46], [155, 255, 255]),
    "qing": ([78, 43, 46], [99, 255, 255]),
}

GREY = (100, 100, 100)


def write_overlay(path, pic):
    # Lossless bytes under the .jpg name: the reader goes by content.
    ok, data = cv2.imencode(".png", pic)
    assert ok
    data.tofile(str(path))


class Detector:
    """Stands in for the cascade: returns fixed boxes, remembers its calls."""

    def __init__(self, *boxes):
        self.boxes = np.array(boxes, dtype=np.int32).reshape(-1, 4)
        self.calls = []

    def detectMultiScale(self, grey, *args, **kwargs):
        self.calls.append((grey.copy(), args, kwargs))
        return self.boxes


def face_img(perception_root, *boxes, frame=None):
    img = perception.Img()
    img.img = frame if frame is not None else np.full((200, 300, 3), GREY, np.uint8)
    img.face_detect_init("face_0")
    img.cascade = Detector(*boxes)
    return img


def hat_picture():
    """White (dropped by Otsu) around a dark red block in the lower 60 %."""
    pic = np.full((100, 100, 3), 255, np.uint8)
    pic[40:, 20:80] = (0, 0, 200)
    return pic


def mask_picture():
    """Near-white (dropped above 245) around a dark green block."""
    pic = np.full((90, 90, 3), 250, np.uint8)
    pic[20:70, 20:70] = (0, 180, 0)
    return pic


def last_face_window(seen):
    named = [p for n, p in seen if n == "face detect result"]
    assert named, "nothing shown in the face window"
    return named[-1]


# ---- module set-up -------------------------------------------------------------------


def test_module_globals_in_order_and_values(tmp_path, capture):
    names = [k for k in vars(perception) if not k.startswith("__")]
    assert names == GLOBALS
    import PIL.Image
    import mediapipe

    assert perception.basicImg is imaging.basicImg
    assert perception.Image is PIL.Image and perception.deque is deque
    assert perception.mp is mediapipe and perception.np is np and perception.math is math
    assert perception.items_num == {i: str(i) for i in range(10)}
    assert list(perception.items_num) == list(range(10))
    assert perception.items_dir == {9: "左转", 10: "右转"}
    assert perception.move == 0

    perception.Assist_converse()
    target = tmp_path / "a" / "b"
    perception.new_file(str(target))
    perception.new_file(str(target))
    assert target.is_dir()
    assert capture() == ["未找到该文件夹。开始创建文件夹"]


@pytest.mark.parametrize("platform", ["linux", "win32", "darwin"])
def test_data_root_by_platform(tmp_path, platform):
    code = (
        "import sys, os, cv2, numpy, PIL.Image, pyzbar.pyzbar, mediapipe\n"
        "sys.platform = %r\n"
        "from control import perception as p\n"
        "print(repr([p.system_platform, p.main_path, p.picture_path, p.model_path, p.d_path,"
        " p.dat_path, hasattr(p, 'file_path'), p.move, os.getcwd()]))\n"
        "names = [k for k in vars(p) if not k.startswith('__')]\n"
        "print(names[names.index('main_path') + 1])\n" % platform)
    res = run_child(code, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    out = res.stdout.splitlines()
    plat, main, pic, model, dpath, dat, has_file, move, cwd = eval(out[0])
    base = "/home/pi/class/" if platform == "linux" else cwd + "/resources/assets/class/"
    assert (plat, main, move) == (platform, base, 0)
    assert [pic, model, dpath, dat] == [base + s for s in
                                        ("picture/", "model/", "camera_pos/", "data/face_recognize/")]
    assert has_file == (platform != "linux")
    assert out[1] == ("picture_path" if platform == "linux" else "file_path")


def test_loads_only_inside_package_and_after_imaging(tmp_path):
    so = [f for f in os.listdir(os.path.join(BUILD_PATHS[0], "control")) if f.startswith("perception.")][0]
    code = (
        "import importlib.util, sys\n"
        "found = importlib.util.spec_from_file_location('perception', %r)\n"
        "try:\n"
        "    found.loader.exec_module(importlib.util.module_from_spec(found))\n"
        "    print('loaded alone')\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
        "import control.perception as p\n"
        "print('control.imaging' in sys.modules, isinstance(p.Img.__mro__[1], type),"
        " p.Img.__mro__[1] is sys.modules['control.imaging'].basicImg)\n"
        % os.path.join(BUILD_PATHS[0], "control", so))
    res = run_child(code, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("ImportError")
    assert lines[1] == "True True True"


def test_missing_mediapipe_stops_perception_not_imaging(tmp_path):
    code = (
        "import sys\n"
        "sys.modules['mediapipe'] = None\n"
        "try:\n"
        "    import control.perception\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
        "from control import imaging\n"
        "print(type(imaging.basicImg()).__name__, 'control.perception' in sys.modules)\n")
    res = run_child(code, cwd=tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == ["ImportError import of mediapipe halted; None in sys.modules",
                                       "basicImg False"]


# ---- Img construction and get_shape ------------------------------------------------------


def test_img_fields_in_order(perception_root):
    img = perception.Img()
    fields = list(vars(img))
    assert fields == ["img", "cam", "er_data", "QR_code_data", "midle", "distance",
                      "ID", "model_ID", "data_path", "save_model_name", "face_model",
                      "face_detector", "faces", "ids", "face_name", "recognizer", "Type",
                      "path", "cascade", "color_data", "pht", "flag_cap", "flag_mask",
                      "mp_hands", "mp_drawing", "mp_pose", "mp_drawing_styles", "hands", "pose"]
    v = vars(img)
    assert isinstance(img, imaging.basicImg)
    assert (v["img"], v["cam"], v["Type"], v["data_path"], v["save_model_name"]) == (None,) * 5
    assert (v["faces"], v["ids"], v["cascade"]) == (None, None, None)
    assert (v["ID"], v["model_ID"], v["path"], v["pht"]) == ("", "", "", "")
    assert (v["face_name"], v["color_data"], v["flag_cap"], v["flag_mask"]) == ("none", "no_people", 0, 0)
    assert v["midle"] == [0, 0] and v["distance"] == 0 and v["er_data"] == "none"
    assert img.face_model == perception.model_path + "face_0.xml"
    assert not img.face_detector.empty()
    r = img.recognizer
    assert isinstance(r, cv2.face.LBPHFaceRecognizer)
    assert (r.getRadius(), r.getNeighbors(), r.getGridX(), r.getGridY()) == (1, 8, 8, 8)
    assert r.getThreshold() == sys.float_info.max
    mp = perception.mp
    assert img.mp_hands is mp.solutions.hands and img.mp_pose is mp.solutions.pose
    assert img.mp_drawing is mp.solutions.drawing_utils
    assert img.mp_drawing_styles is mp.solutions.drawing_styles
    assert isinstance(img.hands, mp.solutions.hands.Hands)
    assert isinstance(img.pose, mp.solutions.pose.Pose)
    frame = np.zeros((4, 4, 3), np.uint8)
    assert not img.hands.process(frame).multi_hand_landmarks
    assert not img.pose.process(frame).pose_landmarks
    for missing in ("names", "HSV", "color_list_lower", "pts", "img_new", "parameter"):
        with pytest.raises(AttributeError):
            getattr(img, missing)


SURFACE = [
    ("Assist_converse", (object,), None),
    ("Assist_converse.__init__", "(self)", None),
    ("new_file", "(path)", None),
    ("Img", (imaging.basicImg,), None),
] + [("Img." + name, sig, None) for name, sig in [
    ("__init__", "(self)"), ("change_ID", "(self, ID)"), ("get_data", "(self, pic_num=50, time=1)"),
    ("get_info", "(self)"), ("train", "(self)"), ("predict_init", "(self, m_name='')"), ("predict", "(self)"),
    ("face_detect_init", "(self, model_name)"), ("face_detect", "(self)"), ("face_cap", "(self, path)"),
    ("face_mask", "(self, path)"), ("model_", "(self, model_name='qwf1007.proto')"),
    ("onnx_detect_new", "(self, img)"), ("model_recognize", "(self)"), ("color_detect_init", "(self, color)"),
    ("set_hsv", "(self, color)"), ("getpos", "(self, event, x, y, flags, param)"),
    ("setcolorvalue", "(self, color, color_list_low, color_list_up)"), ("color_detect", "(self)"),
    ("finger_init", "(self)"), ("finger_distance", "(self, tip1='thumb_tip', tip2='index_finger_tip')"),
    ("body_init", "(self)"), ("body_part_x", "(self, part='left_wrist')"),
    ("body_part_y", "(self, part='left_wrist')"),
    ("body_part_distance", "(self, part1='left_wrist', part2='right_wrist')"),
    ("get_shape", "(self, parameter='width')"),
]]


def test_surface():
    surface.check(perception, SURFACE)
    Img = perception.Img
    assert Img.camera is imaging.basicImg.camera and Img.get_img is imaging.basicImg.get_img


def test_img_with_missing_cascade_is_empty(perception_root):
    perception.model_path = str(perception_root / "nowhere") + "/"
    img = perception.Img()
    assert img.face_detector.empty()


@pytest.mark.parametrize("frame_shape, call, expected", [
    ((480, 640, 3), lambda i: i.get_shape(), 640),
    ((480, 640, 3), lambda i: i.get_shape("width"), 640),
    ((480, 640, 3), lambda i: i.get_shape(parameter="height"), 480),
    ((480, 640, 3), lambda i: i.get_shape("channel"), 3),
    ((20, 30, 4), lambda i: i.get_shape("channel"), 4),
])
def test_get_shape(perception_root, frame_shape, call, expected):
    img = perception.Img()
    img.img = np.zeros(frame_shape, np.uint8)
    got = call(img)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("frame, key, error, parameter", [
    (np.zeros((48, 64, 3), np.uint8), "Width", KeyError, "Width"),
    (np.zeros((48, 64, 3), np.uint8), 5, KeyError, "5"),
    (np.zeros((48, 64), np.uint8), "height", ValueError, None),
    (None, "height", AttributeError, None),
])
def test_get_shape_errors(perception_root, frame, key, error, parameter):
    img = perception.Img()
    img.img = frame
    with pytest.raises(error):
        img.get_shape(key)
    assert getattr(img, "parameter", None) == parameter


# ---- face detection with overlays -------------------------------------------------------


def test_real_face_gets_hat_end_to_end(perception_root, image_sequence, shown):
    photo = cv2.imread(ASTRONAUT)
    pattern, _ = image_sequence(frames=[photo])
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())
    img = perception.Img()
    img.camera(pattern)
    img.get_img()
    img.face_detect_init("face_0")
    assert img.path == perception.model_path + "face_0.xml" and not img.cascade.empty()
    img.face_cap("hat")
    img.delay(1)
    assert img.pht == perception.d_path + "hat.jpg" and img.flag_cap == 1
    assert img.color_data == "有人" and perception.move == 0
    assert np.array_equal(img.img, photo)
    out = last_face_window(shown)
    faces = cv2.CascadeClassifier(CASCADE).detectMultiScale(
        cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY), 1.15, 5)
    assert len(faces) == 1
    x, y, w, h = faces[0]
    assert tuple(out[y, x + w // 2]) == (255, 0, 0)  # the box's top edge
    # The hat's block (lower 60 %, middle 60 % of its width) carries red 200
    # into the frame; its blue and green are 0 and let the photo through.
    block = out[int(y * 0.5):y - 2, x + w // 3:x + 2 * w // 3]
    photo_block = photo[int(y * 0.5):y - 2, x + w // 3:x + 2 * w // 3]
    assert np.all(block[..., 2] == 200)
    assert np.array_equal(block[..., :2], photo_block[..., :2])
    # The white around it is dropped: the photo shows.
    assert np.array_equal(out[:int(y * 0.3), x + 2:x + w - 2], photo[:int(y * 0.3), x + 2:x + w - 2])
    assert np.array_equal(out[:, :x - 2], photo[:, :x - 2])


def test_face_detect_geometry_with_hat_and_mask(perception_root, shown):
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())
    write_overlay(perception_root / "camera_pos" / "mask.jpg", mask_picture())
    img = face_img(perception_root, (50, 60, 40, 30))
    frame = img.img.copy()
    img.face_cap("hat")
    grey, args, kwargs = img.cascade.calls[0]
    assert np.array_equal(grey, cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY))
    assert (args, kwargs) == ((1.15, 5), {})
    out = last_face_window(shown)
    assert tuple(out[60, 70]) == (255, 0, 0) and tuple(out[90, 50]) == (255, 0, 0)
    # Hat resized to 40 x 60 over rows 0..59: its block is rows 24.., cols 8..31.
    assert tuple(out[40, 50 + 20]) == (100, 100, 200)
    assert tuple(out[5, 50 + 20]) == GREY and tuple(out[40, 50 + 2]) == GREY
    assert np.array_equal(out[:, :48], frame[:, :48]) and np.array_equal(out[100:], frame[100:])
    assert np.array_equal(img.img, frame) and perception.move == 0

    # Both flags now, both overlays from the picture named last.
    img.face_mask("mask")
    assert (img.flag_cap, img.flag_mask, img.pht) == (1, 1, perception.d_path + "mask.jpg")
    out = last_face_window(shown)
    # Mask: 40 x 20 over rows 75..94; its block covers rows ~4..15, cols ~9..31.
    assert tuple(out[85, 70]) == (100, 180, 100)
    assert tuple(out[76, 54]) == GREY
    # The hat is now the mask picture resized to 40 x 60.
    assert tuple(out[30, 70]) == (100, 180, 100)
    assert perception.move == 0

    # A plain detection still pastes both: the flags stay up.
    img.face_detect()
    assert np.array_equal(last_face_window(shown), out)


def test_no_face_and_edge_boxes_leave_frame_and_move(perception_root, shown):
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())
    img = face_img(perception_root)
    frame = img.img.copy()
    img.face_cap("hat")
    out = last_face_window(shown)
    assert img.color_data == "没有人" and np.array_equal(out, frame) and out is not img.img
    for box in ((0, 60, 40, 30), (50, 0, 40, 30)):
        img.cascade = Detector(box)
        img.face_detect()
        out = last_face_window(shown)
        assert img.color_data == "有人" and perception.move == 0
        x, y, w, h = box
        expected = frame.copy()
        cv2.rectangle(expected, (x, y), (x + w, y + h), (255, 0, 0), 2)
        assert np.array_equal(out, expected)


@pytest.mark.parametrize("start_move, box, overlay, steps", [
    # Mask cut off by the bottom edge: y + 20 + 26 > 200.
    (0, (50, 160, 40, 40), "mask", [10, 0, 10]),
    # Missing picture: every paste fails.
    (0, (50, 60, 40, 30), "missing", [10, 0, 10]),
    # Hat moved above the frame: its start row is move.
    (-20, (50, 60, 40, 30), "hat", [-10, 0, 0]),
    # Hat far above: rows -70..-10 do not count from the bottom edge.
    (-70, (50, 60, 40, 30), "hat", [-60, -50, -40]),
    # Mask rows above the top: 60 + 15 - 100 < 0.
    (-100, (50, 60, 40, 30), "mask", [-90, -80, -70]),
])
def test_failed_paste_nudges_move(perception_root, shown, capture, start_move, box, overlay, steps):
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())
    write_overlay(perception_root / "camera_pos" / "mask.jpg", mask_picture())
    perception.move = start_move
    img = face_img(perception_root, box)
    frame = img.img.copy()
    pick = img.face_mask if overlay == "mask" else img.face_cap
    x, y, w, h = box
    ruled = frame.copy()
    cv2.rectangle(ruled, (x, y), (x + w, y + h), (255, 0, 0), 2)
    got = []
    for i in range(len(steps)):
        before = perception.move
        pick(overlay) if i == 0 else img.face_detect()
        got.append(perception.move)
        if perception.move != before:  # failed: nothing but the box drawn
            assert np.array_equal(last_face_window(shown), ruled)
    assert got == steps
    assert capture() == []


def test_hat_pasted_after_move_settles(perception_root, shown):
    # From -20 the failed hat raises move to -10, then 0, where it fits.
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())
    perception.move = -20
    img = face_img(perception_root, (50, 60, 40, 30))
    img.face_cap("hat")
    img.face_detect()
    img.face_detect()
    assert perception.move == 0
    assert tuple(last_face_window(shown)[40, 70]) == (100, 100, 200)


def test_two_boxes_failure_moves_the_second(perception_root, shown):
    write_overlay(perception_root / "camera_pos" / "mask.jpg", mask_picture())
    img = face_img(perception_root, (50, 160, 40, 40), (150, 60, 40, 30))
    img.face_mask("mask")
    assert perception.move == 10
    out = last_face_window(shown)
    # The second box's mask lands 10 rows lower: rows 85..104.
    assert tuple(out[95, 170]) == (100, 180, 100)
    assert tuple(out[80, 170]) == GREY
    assert tuple(out[180, 70]) == GREY  # nothing of the first box's mask


def test_overlay_guard_lets_interrupts_through(perception_root):
    write_overlay(perception_root / "camera_pos" / "hat.jpg", hat_picture())

    class Interrupting:
        def __radd__(self, other):
            raise KeyboardInterrupt

    perception.move = Interrupting()
    img = face_img(perception_root, (50, 60, 40, 30))
    with pytest.raises(KeyboardInterrupt):
        img.face_cap("hat")


def test_face_detect_failures(perception_root, shown):
    img = perception.Img()
    img.img = np.zeros((40, 40, 3), np.uint8)
    with pytest.raises(AttributeError):
        img.face_detect()
    assert img.color_data == "没有人" and shown == []
    img = face_img(perception_root)
    img.img = None
    img.color_data = "x"
    with pytest.raises(cv2.error):
        img.face_detect()
    assert img.color_data == "没有人"
    for call in (lambda: img.face_detect_init(3), lambda: img.face_cap(3), lambda: img.face_mask(b"m")):
        with pytest.raises(TypeError):
            call()
    assert img.path.endswith("face_0.xml") and img.pht == "" and (img.flag_cap, img.flag_mask) == (0, 0)


@pytest.fixture
def adjust(perception_root, monkeypatch, shown):
    """The wheel handler that face_detect registers."""
    got = []
    real = cv2.setMouseCallback

    def spy(name, fn, *rest):
        got.append((name, fn))
        real(name, fn, *rest)

    monkeypatch.setattr(cv2, "setMouseCallback", spy)
    img = face_img(perception_root)
    img.face_detect()
    assert got[-1][0] == "face detect result"
    return got[-1][1]


@pytest.mark.parametrize("event, flags, delta", [
    (cv2.EVENT_MOUSEWHEEL, -120 << 16, 10),
    (cv2.EVENT_MOUSEWHEEL, 120 << 16, -10),
    (cv2.EVENT_MOUSEWHEEL, 0, -10),
    (cv2.EVENT_MOUSEHWHEEL, -120 << 16, 0),
    (cv2.EVENT_LBUTTONDOWN, -1, 0),
    (cv2.EVENT_MOUSEMOVE, 0, 0),
])
def test_adjust_direct(adjust, event, flags, delta):
    perception.move = 30
    assert adjust(event, 1, 2, flags, None) is None
    assert perception.move == 30 + delta


def test_adjust_ignores_failures(adjust):
    perception.move = "top"
    adjust(cv2.EVENT_MOUSEWHEEL, 0, 0, -1, None)
    assert perception.move == "top"

    class Odd:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    perception.move = 0
    assert adjust(Odd(), 0, 0, -1, None) is None
    assert perception.move == 0


def test_wheel_over_window_moves_overlays(perception_root):
    # A plain window (no tool bar), so the pointer lands on the picture.
    cv2.namedWindow("face detect result", cv2.WINDOW_AUTOSIZE | cv2.WINDOW_GUI_NORMAL)
    img = face_img(perception_root, (50, 60, 40, 30))
    img.face_detect()
    img.delay(100)
    wid = find_window("face detect result")
    done = threading.Event()

    def wheel():
        try:
            xdo("mousemove", "--window", wid, "150", "100")
            for button in ("5", "5", "5", "4"):  # back, back, back, forward
                xdo("click", button)
                time.sleep(0.15)
        finally:
            done.set()

    threading.Thread(target=wheel, daemon=True).start()
    end = time.time() + 15
    while not done.is_set() and time.time() < end:
        img.face_detect()
        img.delay(20)
    img.delay(200)
    cv2.destroyAllWindows()
    assert perception.move == 20


# ---- colour thresholds -------------------------------------------------------------------


def test_color_detect_init_table_and_reset(perception_root):
    img = perception.Img()
    for name, (low, up) in COLOURS.items():
        img.color_detect_init(name)
        assert img.color_list_lower == low and img.color_list_upper == up
        assert np.array_equal(img.colorLower, low) and np.array_equal(img.colorUpper, up)
    img.color_detect_init("red")
    v = vars(img)
    assert list(v)[-14:] == ["color_list_lower", "color_list_upper", "colorLower", "colorUpper",
                             "color", "mybuffer", "pts", "counter", "Hmax", "Smax", "Vmax",
                             "Hmin", "Smin", "Vmin"]
    assert isinstance(img.colorLower, np.ndarray) and img.colorLower.shape == (3,)
    assert (img.color, img.color_data, img.mybuffer, img.counter) == ("red", "none", 16, 0)
    assert isinstance(img.pts, deque) and len(img.pts) == 0 and img.pts.maxlen == 16
    assert (img.Hmax, img.Smax, img.Vmax, img.Hmin, img.Smin, img.Vmin) == (0, 0, 0, 255, 255, 255)


def test_color_detect_init_unknown_name_changes_nothing(perception_root):
    img = perception.Img()
    with pytest.raises(ValueError, match="'cyan'.*red.*qing"):
        img.color_detect_init("cyan")
    assert img.color_data == "no_people" and not hasattr(img, "color_list_lower")
    img.color_detect_init("blue")
    img.pts.appendleft((1, 2))
    img.Hmin = 3
    img.color_data = "blue"
    before = dict(vars(img))
    for name in ("Red", "cyan", None):
        with pytest.raises(ValueError, match=repr(name)):
            img.color_detect_init(name)
    after = vars(img)
    assert list(after) == list(before) and all(after[k] is before[k] for k in before)
    assert list(img.pts) == [(1, 2)] and img.Hmin == 3


def test_setcolorvalue(perception_root, capture):
    img = perception.Img()
    img.color_detect_init("green")
    img.color_data = "kept"
    trail = img.pts
    low, up = [1, 2, 3], [4, 5, 6]
    img.setcolorvalue("mine", low, up)
    assert capture() == ["('设置阈值成功，当前阈值为：', [1, 2, 3], [4, 5, 6])"]
    assert img.color_list_lower is low and img.color_list_upper is up
    low[0] = 9
    assert np.array_equal(img.colorLower, [1, 2, 3]) and np.array_equal(img.colorUpper, [4, 5, 6])
    assert (img.color, img.color_data, img.pts, img.Hmin, img.Vmax) == ("mine", "kept", trail, 255, 0)
    img.setcolorvalue(color_list_up="u", color_list_low="l", color=None)
    assert (img.color_list_lower, img.color_list_upper, img.color) == ("l", "u", None)


def hsv_frame():
    """A 3 x 4 HSV picture whose pixels tell their position."""
    return np.array([[[30, 200, 100], [20, 220, 100], [255, 0, 7], [1, 2, 3]],
                     [[10, 11, 12], [40, 41, 42], [50, 51, 52], [60, 61, 62]],
                     [[5, 6, 7], [8, 9, 10], [70, 71, 72], [80, 81, 82]]], np.uint8)


def test_getpos_widens_extremes(perception_root, capture):
    img = perception.Img()
    img.color_detect_init("red")
    img.HSV = hsv_frame()
    down = cv2.EVENT_LBUTTONDOWN
    for event in (cv2.EVENT_MOUSEMOVE, cv2.EVENT_LBUTTONUP, cv2.EVENT_RBUTTONDOWN, cv2.EVENT_MOUSEWHEEL):
        assert img.getpos(event, 0, 0, 0, None) is None
    assert capture() == [] and (img.Hmin, img.Hmax) == (255, 0)
    img.getpos(down, 0, 0, 0, None)
    assert (img.Hmin, img.Hmax, img.Smin, img.Smax, img.Vmin, img.Vmax) == (30, 30, 200, 200, 100, 100)
    img.getpos(event=down, x=1, y=0, flags=None, param=None)
    assert (img.Hmin, img.Hmax, img.Smin, img.Smax, img.Vmin, img.Vmax) == (20, 30, 200, 220, 100, 100)
    assert isinstance(img.Hmin, np.uint8)
    assert capture() == ["[ 30 200 100]", "[ 20 220 100]"]
    # x is the column, y the row: (x=3, y=2) exists, (x=2, y=3) does not.
    img.getpos(down, 3, 2, 0, None)
    assert img.Hmax == 80 and capture() == ["[80 81 82]"]
    with pytest.raises(IndexError):
        img.getpos(down, 2, 3, 0, None)
    assert capture() == []


def test_getpos_equal_values_keep_start_extremes(perception_root, capture):
    img = perception.Img()
    img.color_detect_init("red")
    img.HSV = hsv_frame()
    img.getpos(cv2.EVENT_LBUTTONDOWN, 2, 0, 0, None)  # (255, 0, 7)
    assert (img.Hmin, img.Hmax, img.Smin, img.Smax, img.Vmin, img.Vmax) == (255, 255, 0, 0, 7, 7)
    assert type(img.Hmin) is int and type(img.Smax) is int


def test_getpos_needs_hsv_and_extremes(perception_root, capture):
    img = perception.Img()
    with pytest.raises(AttributeError, match="HSV"):
        img.getpos(cv2.EVENT_LBUTTONDOWN, 0, 0, 0, None)
    assert capture() == []
    img.HSV = hsv_frame()
    with pytest.raises(AttributeError, match="Hmin"):
        img.getpos(cv2.EVENT_LBUTTONDOWN, 0, 0, 0, None)
    assert capture() == ["[ 30 200 100]"]


SET_HSV_CHILD = r'''
import sys, threading, time
import cv2, numpy as np
from control import perception as p
from support import find_window, xdo
p.model_path = %(model)r

real_wait = cv2.waitKey
real_callback = cv2.setMouseCallback
pressed = threading.Event()

def set_callback(name, fn):
    def seen(event, *rest):
        fn(event, *rest)
        if event == cv2.EVENT_LBUTTONDOWN:
            pressed.set()
    real_callback(name, seen)

cv2.setMouseCallback = set_callback

def clicks(points, other=()):
    # Clicks once set_hsv waits for its key, so its callback is in place;
    # each next step once the callback has had the press (the window
    # system may hand it over later than the click).
    waiting = threading.Event()

    def wait(ms):
        waiting.set()
        return real_wait(ms)

    cv2.waitKey = wait

    def run():
        try:
            hsv = find_window("imageHSV")
            img = find_window("image")
            waiting.wait(20)
            time.sleep(0.2)
            for x, y in other:
                xdo("mousemove", "--window", img, str(x), str(y)); xdo("click", "1"); time.sleep(0.2)
            for x, y in points:
                pressed.clear()
                xdo("mousemove", "--window", hsv, str(x), str(y)); xdo("click", "1")
                pressed.wait(20)
        finally:
            xdo("key", "--window", hsv, "q")
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t

def ints(values):
    # The bounds hold the picture's 8-bit values; NumPy 2 prints them with their type.
    return [int(v) for v in values]

# Plain windows side by side, so the pointer lands on the picture it means.
for name, at in (("imageHSV", 0), ("image", 500)):
    cv2.namedWindow(name, cv2.WINDOW_AUTOSIZE | cv2.WINDOW_GUI_NORMAL)
    cv2.moveWindow(name, at, 0)
frame = np.zeros((200, 300, 3), np.uint8)
frame[:, :100] = (0, 0, 255)     # HSV (0, 255, 255)
frame[:, 100:200] = (0, 128, 0)  # HSV (60, 255, 128)
frame[:, 200:] = (200, 100, 50)  # HSV (110, 191, 200)
img = p.Img()
img.img = frame
img.color_detect_init("red")
helper = clicks([(50, 100), (150, 100)], other=[(250, 100)])
img.set_hsv("sampled")
helper.join(30)
print("A", ints(img.color_list_lower), ints(img.color_list_upper), img.color)
helper = clicks([(250, 100)])
img.set_hsv("more")
helper.join(30)
print("B", ints(img.color_list_lower), ints(img.color_list_upper), img.color)
img.color_detect_init("red")
helper = clicks([])
img.set_hsv("none")
helper.join(30)
print("C", ints(img.color_list_lower), ints(img.color_list_upper))
'''


def test_set_hsv_samples_real_clicks(perception_root, tmp_path):
    res = run_child(SET_HSV_CHILD % {"model": perception.model_path}, cwd=tmp_path,
                    timeout=90)
    assert res.returncode == 0, res.stdout + res.stderr
    lines = [l for l in res.stdout.splitlines() if not l.startswith("QStandardPaths")]
    # The click into the window "image" comes first and changes nothing.
    thread_a = lines.index("A [0, 255, 128] [60, 255, 255] sampled")
    assert lines[:thread_a] == ["[  0 255 255]", "[ 60 255 128]", "[  0 255 128]", "[ 60 255 255]"]
    thread_b = lines.index("B [0, 191, 128] [110, 255, 255] more")
    assert lines[thread_a + 1:thread_b] == ["[110 191 200]", "[  0 191 128]", "[110 255 255]"]
    assert lines[thread_b + 1:] == ["[255 255 255]", "[0 0 0]", "C [255, 255, 255] [0, 0, 0]"]


def test_window_tests_pass_after_the_readmes_offscreen_export(tmp_path):
    # "Your first script" has the learner export these in the terminal that
    # later runs the tests; off screen, xdotool would find no window.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_LOGGING_RULES="default.warning=false")
    tests = ["tests/test_perception.py::" + name for name in (
        "test_wheel_over_window_moves_overlays", "test_set_hsv_samples_real_clicks")]
    res = subprocess.run([sys.executable, "-P", "-m", "pytest", "-p", "no:cacheprovider", "-n", "0",
                          "--basetemp", str(tmp_path / "t")] + tests,
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=limit(300))
    assert res.returncode == 0 and "2 passed" in res.stdout, res.stdout + res.stderr


def test_set_hsv_wait_ends_on_ctrl_c(perception_root, tmp_path):
    code = (
        "import os, signal, threading, numpy as np\n"
        "from control import perception as p\n"
        "p.model_path = %r\n"
        "img = p.Img()\n"
        "img.img = np.zeros((20, 20, 3), np.uint8)\n"
        "img.color_detect_init('red')\n"
        "threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        "    img.set_hsv('x')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', img.color)\n" % perception.model_path)
    res = run_child(code, cwd=tmp_path, timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "interrupted red"


def test_set_hsv_failures_before_any_window(perception_root, shown):
    img = perception.Img()
    img.color_detect_init("red")
    with pytest.raises(AttributeError):
        img.set_hsv("x")
    assert shown == [] and not hasattr(img, "HSV")
    img.img = np.zeros((10, 10), np.uint8)
    with pytest.raises(cv2.error):
        img.set_hsv("x")
    assert shown == [] and img.color == "red"


# ---- colour tracking ---------------------------------------------------------------------


def canvas():
    return np.zeros((480, 640, 3), np.uint8)


def red_box(frame, left, top, w, h):
    frame[top:top + h, left:left + w] = (0, 0, 255)
    return frame


def tracker(perception_root, frame, colour="red"):
    img = perception.Img()
    img.img = frame
    img.color_detect_init(colour)
    return img


def test_tracks_disc_from_camera(perception_root, image_sequence, shown):
    frames = []
    for cx in (250, 330):
        f = canvas()
        cv2.circle(f, (cx, 250), 50, (255, 0, 0), -1)  # blue disc
        frames.append(f)
    pattern, _ = image_sequence(frames=frames)
    img = perception.Img()
    img.camera(pattern)
    img.color_detect_init("blue")
    img.get_img()
    img.color_detect()
    # After erosion and dilation the disc spans 201..299 on both axes.
    assert img.color_data == "blue" and img.data == "none"
    assert img.midle == [250.5, 250.5] and img.distance == math.sqrt(0.5)
    assert (img.x, img.y) == (250.0, 250.0) and abs(img.radius - 50) < 0.01
    assert list(img.pts) == [(250, 250)]
    assert img.img_new.shape == (99, 99, 3) and np.shares_memory(img.img_new, img.frame)
    assert [n for n, _ in shown] == ["result"] and shown[0][1] is img.img_new
    assert np.array_equal(img.frame, frames[0]) and img.frame is not img.img
    img.get_img()
    img.color_detect()
    assert img.midle == [330.5, 250.5] and img.distance == math.hypot(80.5, 0.5)
    assert list(img.pts) == [(330, 250), (250, 250)]


def test_box_geometry_distance_and_cut_out_rule(perception_root, shown):
    img = tracker(perception_root, red_box(canvas(), 240, 270, 80, 40))
    frame = img.img.copy()
    img.color_detect()
    assert img.midle == [280.0, 290.0] and img.distance == 50.0
    assert img.img_new is img.frame and shown == []
    assert list(img.pts) == [(279, 289)]  # centroid of the corner polygon
    img.img = red_box(canvas(), 230, 230, 40, 40)
    img.color_detect()
    assert img.distance == 0.0 and img.midle == [250.0, 250.0]
    img.img = red_box(canvas(), 300, 100, 61, 61)
    img.color_detect()
    assert img.img_new.shape == (61, 61, 3) and np.shares_memory(img.img_new, img.frame)
    assert [(n, p.shape) for n, p in shown] == [("result", (61, 61, 3))]
    img.img = red_box(canvas(), 100, 100, 60, 200)
    img.color_detect()
    assert img.img_new is img.frame and len(shown) == 1
    assert img.midle == [130.0, 200.0] and len(img.pts) == 4
    assert np.array_equal(frame, red_box(canvas(), 240, 270, 80, 40))


def test_no_region_and_small_region(perception_root, shown):
    img = tracker(perception_root, red_box(canvas(), 100, 100, 11, 11))
    img.color_detect()
    found = (img.x, img.y, img.radius)
    assert found[:2] == (105.0, 105.0) and found[2] > 5 and img.color_data == "red"
    # Specks that erosion removes count as nothing.
    for frame in (canvas(), red_box(canvas(), 300, 300, 3, 3)):
        img.img = frame
        img.color_detect()
        assert (img.color_data, img.midle, img.distance, len(img.pts)) == ("other_color", [0, 0], 0, 0)
        assert type(img.distance) is int and img.img_new is img.frame
        assert (img.x, img.y, img.radius) == found
    # A region of radius at most 5 moves the circle only.
    img.color_detect_init("red")
    img.img = red_box(canvas(), 400, 50, 11, 11)
    img.color_detect()
    img.img = red_box(canvas(), 20, 30, 7, 7)
    img.color_detect()
    assert (img.x, img.y) == (23.0, 33.0) and img.radius <= 5
    assert img.midle == [405.5, 55.5] and list(img.pts) == [(405, 55)] and img.color_data == "red"
    assert shown == []


def test_equal_regions_first_in_list_wins(perception_root):
    frame = red_box(red_box(canvas(), 100, 100, 20, 20), 400, 300, 20, 20)
    img = tracker(perception_root, frame)
    img.color_detect()
    mask = cv2.inRange(cv2.cvtColor(frame, cv2.COLOR_BGR2HSV), img.colorLower, img.colorUpper)
    first = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[-2][0]
    left, top, w, h = cv2.boundingRect(first)
    assert img.midle == [left + w / 2, top + h / 2]


def test_trail_keeps_sixteen_newest(perception_root):
    img = tracker(perception_root, canvas())
    for i in range(17):
        img.img = red_box(canvas(), 20 + 30 * i, 100, 21, 21)
        img.color_detect()
    assert img.pts.maxlen == 16
    assert list(img.pts) == [(30 + 30 * i, 110) for i in range(16, 0, -1)]


def test_color_detect_failures(perception_root):
    img = perception.Img()
    img.img = canvas()
    with pytest.raises(AttributeError, match="colorLower"):
        img.color_detect()
    assert img.data == "none" and img.img_new is img.frame
    img.setcolorvalue("red", [0, 142, 104], [10, 255, 255])
    with pytest.raises(AttributeError, match="pts"):
        img.color_detect()
    assert img.midle == [0, 0]
    img.img = red_box(canvas(), 20, 30, 7, 7)  # radius at most 5: no trail needed
    img.color_detect()
    img.color_detect_init("red")
    img.img = None
    with pytest.raises(cv2.error):
        img.color_detect()
    assert img.frame.item() is None and img.img_new is img.frame
    img.img = np.zeros((40, 40), np.uint8)
    with pytest.raises(cv2.error):
        img.color_detect()
    assert img.frame.shape == (40, 40)
