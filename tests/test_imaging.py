import os
import signal
import threading
import time

import cv2
import numpy as np
import pytest

import surface
import control.imaging as imaging

NO_CAMERA = "未检测到摄像头，请注意摄像头是否接触不良或者未设置允许摄像头"

GLOBALS = ["os", "cv2", "sys", "imutils", "Image", "np", "pyzbar", "deque", "system_platform",
           "main_path", "picture_path", "model_path", "d_path", "dat_path", "Assist_converse",
           "new_file", "pic_read", "basicImg"]


# ---- module set-up ---------------------------------------------------------------

def test_globals_in_order_on_linux(run_py):
    res = run_py("import sys; sys.platform = 'linux'\n"
                 "import control.imaging as m\n"
                 "print([k for k in vars(m) if not k.startswith('__')])\n"
                 "print(m.main_path, m.picture_path, m.model_path, m.d_path, m.dat_path)\n"
                 "print(m.pyzbar.__name__, m.Image.__name__, m.deque.__module__, m.__doc__)\n")
    names, paths, mods = res.stdout.splitlines()
    assert eval(names) == GLOBALS
    assert paths.split() == ["/home/pi/class/", "/home/pi/class/picture/", "/home/pi/class/model/",
                             "/home/pi/class/camera_pos/", "/home/pi/class/data/face_recognize/"]
    assert mods == "pyzbar.pyzbar PIL.Image collections None"


@pytest.mark.parametrize("platform", ["win32", "darwin", "cygwin"])
def test_data_root_under_working_directory_where_platform_holds_win(run_py, tmp_path, platform):
    # The libraries load first: some of them choke on a foreign platform.
    res = run_py("import sys, os, cv2, numpy, PIL.Image, pyzbar.pyzbar\n"
                 "sys.platform = %r\n"
                 "import control.imaging as m\n"
                 "os.chdir('/')\n"
                 "print([k for k in vars(m) if not k.startswith('__')][8:11])\n"
                 "print(m.file_path); print(m.main_path); print(m.dat_path); print(m.picture_path)\n"
                 % platform, cwd=str(tmp_path))
    order, file_path, main, dat, pic = res.stdout.splitlines()
    assert eval(order) == ["system_platform", "main_path", "file_path"]
    assert file_path == str(tmp_path)
    assert main == str(tmp_path) + "/resources/assets/class/"
    assert dat == main + "data/face_recognize/"
    assert pic == main + "picture/"


def test_import_tries_the_package_first(run_py, tmp_path):
    # A module of the package shadows the top-level one of the same name.
    pkg = tmp_path / "control"
    pkg.mkdir()
    (pkg / "imutils.py").write_text("MARK = 'inside'\n")
    import control
    code = ("import control; control.__path__.insert(0, %r)\n"
            "import control.imaging as m; print(getattr(m.imutils, 'MARK', 'top'))\n" % str(pkg))
    assert run_py(code).stdout.strip() == "inside"
    assert control.__name__ == "control"


PIC_READ_DOC = ("\n" + "".join("        %s\n" % line for line in [
    "其实严格来说，不是imread不支持中文路径，而是不支持non-ascii。",
    "所以不论路径如何转换编码格式，应该都不能解决问题。",
    "解决的思路就是先用其他支持中文的API，把图片数据导入到内存中，",
    "然后通过opencv从内存读入图片的方法，读入图片。"]) + "".join("    %s\n" % line for line in [
    ":param filename:  图片的路径包括名称",
    ":param mode:  读取的模式，彩色还是灰度",
    ":return: 返回读取的图片"]) + "    ")

SURFACE = [
    ("Assist_converse", (object,), None),
    ("Assist_converse.__init__", "(self)", None),
    ("new_file", "(path)", None),
    ("pic_read", "(filename, mode)", PIC_READ_DOC),
    ("basicImg", (object,), None),
    ("basicImg.__init__", "(self)", surface.doc("默认属性都放在此处")),
] + [("basicImg." + name, sig, None) for name, sig in [
    ("camera", "(self, num=0)"), ("close_camera", "(self)"), ("get_img", "(self)"),
    ("img_flip", "(self, isflip=1)"), ("get_frame", "(self, path, mode=%d)" % cv2.IMREAD_COLOR),
    ("name_windows", "(self, name)"), ("close_windows", "(self)"), ("show_image", "(self, windows_name, img=[])"),
    ("write_image", "(self, pic_name, jpg_png=False)"), ("resize", "(self, newsize=(1, 1))"),
    ("delay", "(self, time=1)"), ("erosion", "(self)"), ("dilation", "(self)"), ("BGR2GRAY", "(self)"),
    ("GRAY2BIN", "(self)"), ("decodeDisplay", "(self, image)"), ("erweima_detect", "(self)"),
    ("beauty_face", "(self)"), ("offset_calculate1", "(self, y=-1, img=[])"), ("line_angle1", "(self, img=[])"),
    ("offset1", "(self, img=[])"), ("dotted_line1", "(self, img=[])"), ("offset_calculate2", "(self)"),
    ("line_angle2", "(self)"), ("offset2", "(self)"), ("dotted_line2", "(self)"), ("cnt_area", "(self, cnt)"),
    ("detect", "(self, c, Shape)"), ("bin_detect", "(self, img=[])"), ("cnt_draw", "(self, c, shape)"),
    ("cnt_center", "(self, c)"),
]]


def test_surface():
    surface.check(imaging, SURFACE)
    assert vars(imaging.Assist_converse()) == {}


def test_keyword_arguments_and_subclassing():
    class Mine(imaging.basicImg):
        pass

    m = Mine()
    m.img = np.zeros((4, 6, 3), np.uint8)
    m.resize(newsize=(3, 2))
    assert m.img.shape == (2, 3, 3)
    assert isinstance(m, imaging.basicImg)


# ---- new_file and pic_read -------------------------------------------------------

def test_new_file(tmp_path, capture):
    imaging.new_file(str(tmp_path))
    assert capture() == []
    deep = tmp_path / "a" / "b" / "c"
    imaging.new_file(str(deep))
    assert capture() == ["未找到该文件夹。开始创建文件夹"]
    assert deep.is_dir()
    (tmp_path / "f").write_text("x")
    with pytest.raises(FileExistsError):
        imaging.new_file(str(tmp_path / "f"))
    assert capture() == ["未找到该文件夹。开始创建文件夹"]


def test_pic_read_chinese_path_text_file_and_missing_file(tmp_path):
    pic = np.random.default_rng(1).integers(0, 255, (12, 9, 3), dtype=np.uint8)
    ascii_path = tmp_path / "p.png"
    cv2.imwrite(str(ascii_path), pic)
    zh_dir = tmp_path / "图片"
    zh_dir.mkdir()
    zh_path = zh_dir / "测试.png"
    zh_path.write_bytes(ascii_path.read_bytes())
    a = imaging.pic_read(str(ascii_path), cv2.IMREAD_COLOR)
    z = imaging.pic_read(filename=str(zh_path), mode=cv2.IMREAD_COLOR)
    assert np.array_equal(a, pic) and np.array_equal(z, pic)
    assert imaging.pic_read(str(zh_path), cv2.IMREAD_GRAYSCALE).shape == (12, 9)
    txt = tmp_path / "t.txt"
    txt.write_text("not a picture")
    assert imaging.pic_read(str(txt), cv2.IMREAD_COLOR) is None
    with pytest.raises(FileNotFoundError):
        imaging.pic_read(str(tmp_path / "none.png"), cv2.IMREAD_COLOR)


# ---- camera and current frame ----------------------------------------------------

def test_new_object_fields():
    a, b = imaging.basicImg(), imaging.basicImg()
    assert vars(a) == {"img": None, "cam": None, "er_data": "none", "QR_code_data": None,
                       "midle": [0, 0], "distance": 0}
    assert list(vars(a)) == ["img", "cam", "er_data", "QR_code_data", "midle", "distance"]
    assert a.midle is not b.midle
    for field in ("ret", "Type"):
        with pytest.raises(AttributeError):
            getattr(a, field)


def test_frames_from_a_sequence_then_no_frame(image_sequence, capture):
    source, frames = image_sequence(3)
    b = imaging.basicImg()
    b.camera(source)
    for f in frames:
        b.get_img()
        assert b.ret is True and np.array_equal(b.img, f)
    capture()
    b.get_img()
    assert capture() == [NO_CAMERA]
    assert b.ret is False and np.array_equal(b.img, frames[-1])
    b.close_camera()
    b.get_img()
    assert capture() == [NO_CAMERA]
    assert isinstance(b.cam, cv2.VideoCapture)


def test_no_camera_at_all(capture):
    b = imaging.basicImg()
    with pytest.raises(AttributeError):
        b.get_img()
    with pytest.raises(AttributeError):
        b.close_camera()
    b.camera("/nonexistent/%03d.png")
    b.get_img()
    assert capture()[-1] == NO_CAMERA
    assert b.img is None and b.ret is False


def test_second_camera_call_releases_the_first(image_sequence):
    source, _ = image_sequence(2)
    b = imaging.basicImg()
    b.camera(source)
    first = b.cam
    assert first.isOpened()
    b.camera(num=source)
    assert not first.isOpened()
    assert b.cam is not first and b.cam.isOpened()


@pytest.mark.parametrize("arg, mirrored", [
    ((), True), ((True,), True), ((1.0,), True), ((1,), True),
    ((0,), False), ((2,), False), ((-1,), False), (("1",), False),
])
def test_img_flip(arg, mirrored):
    b = imaging.basicImg()
    pic = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    b.img = pic
    b.img_flip(*arg)
    assert np.array_equal(b.img, pic[:, ::-1] if mirrored else pic)


def test_get_frame(tmp_path):
    b = imaging.basicImg()
    grey = np.full((5, 4), 77, np.uint8)
    cv2.imwrite(str(tmp_path / "g.png"), grey)
    b.get_frame(str(tmp_path / "g.png"))
    assert b.img.shape == (5, 4, 3)
    b.get_frame(str(tmp_path / "g.png"), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(b.img, grey)
    before = b.img
    with pytest.raises(FileNotFoundError):
        b.get_frame(str(tmp_path / "missing.png"))
    assert b.img is before
    (tmp_path / "t.txt").write_text("text")
    b.get_frame(str(tmp_path / "t.txt"))
    assert b.img is None


def test_get_frame_uses_the_pic_read_global(monkeypatch):
    seen = []
    monkeypatch.setattr(imaging, "pic_read", lambda f, m: seen.append((f, m)) or "pic")
    b = imaging.basicImg()
    b.get_frame("x.png", 5)
    assert seen == [("x.png", 5)] and b.img == "pic"


def test_resize():
    b = imaging.basicImg()
    b.img = np.zeros((480, 640, 3), np.uint8)
    b.resize((320, 240))
    assert b.img.shape == (240, 320, 3)
    b.resize()
    assert b.img.shape == (1, 1, 3)
    b.img = None
    with pytest.raises(cv2.error):
        b.resize()


class RecordingCv2:
    """The real cv2, with imshow calls recorded."""

    def __init__(self):
        self.shown = []

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imshow(self, name, pic):
        self.shown.append((name, pic))
        cv2.imshow(name, pic)


def test_windows(monkeypatch):
    rec = RecordingCv2()
    monkeypatch.setattr(imaging, "cv2", rec)
    b = imaging.basicImg()
    b.img = np.full((40, 60, 3), 90, np.uint8)
    other = np.zeros((30, 30, 3), np.uint8)
    b.name_windows("win a")
    b.show_image("win a")
    b.show_image("win b", np.zeros((0, 5, 3), np.uint8))
    b.show_image("win c", other)
    b.delay(1)
    assert [n for n, _ in rec.shown] == ["win a", "win b", "win c"]
    assert rec.shown[0][1] is b.img and rec.shown[1][1] is b.img and rec.shown[2][1] is other
    assert cv2.getWindowProperty("win a", cv2.WND_PROP_AUTOSIZE) == cv2.WINDOW_AUTOSIZE
    with pytest.raises(TypeError):
        b.show_image("win a", None)
    b.close_windows()
    b.close_windows()
    b.img = None
    with pytest.raises(cv2.error):
        b.show_image("win a")


def test_show_image_refuses_a_list_while_a_ctrl_c_is_pending(run_py):
    # OpenCV crashes on a picture it cannot convert when a window is open
    # and a Ctrl-C is pending. len() of the picture (a global) trips one with
    # no Python code after it to take it, so it is pending at imshow.
    res = run_py(
        "import ctypes, cv2\n"
        "import control.imaging as m\n"
        "b = m.basicImg()\n"
        "b.name_windows('w')\n"
        "b.img = []\n"
        "length = ctypes.pythonapi.PyObject_Length\n"
        "length.argtypes = [ctypes.py_object]\n"
        "length.restype = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int)(\n"
        "    ('PyErr_SetInterruptEx', ctypes.pythonapi))\n"
        "m.len = length\n"
        "seen = []\n"
        "try:\n"
        "    try:\n"
        "        b.show_image('w', [1, 2])\n"
        "    except cv2.error as e:\n"
        "        seen.append(e)\n"
        "except KeyboardInterrupt:\n"
        "    seen.append('interrupted')\n"
        "print(type(seen[0]).__name__, 'not a numpy array' in str(seen[0]), seen[1])\n", check=False)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.split() == ["error", "True", "interrupted"], res.stdout


def test_write_image(tmp_path, monkeypatch, capture):
    monkeypatch.setattr(imaging, "picture_path", str(tmp_path) + "/")
    b = imaging.basicImg()
    b.img = np.full((8, 8, 3), 200, np.uint8)
    b.write_image("a")
    b.write_image("b", True)
    assert capture() == ["('图片已保存到：', '%s/a.png')" % tmp_path, "('图片已保存到：', '%s/b.jpg')" % tmp_path]
    assert np.array_equal(cv2.imread(str(tmp_path / "a.png")), b.img)
    assert (tmp_path / "b.jpg").exists()
    with pytest.raises(TypeError):
        b.write_image(5)
    # Not written: say so instead of claiming it was saved.
    monkeypatch.setattr(imaging, "picture_path", str(tmp_path) + "/missing/")
    b.write_image("c")
    assert capture() == ["('图片保存失败：', '%s/missing/c.png')" % tmp_path]
    b.img = None
    with pytest.raises(cv2.error):
        b.write_image("d")
    assert capture() == []


def test_delay_returns_and_swallows_only_keyboard_interrupt():
    b = imaging.basicImg()
    # The library waits only while one of its windows exists.
    b.show_image("wait", np.zeros((10, 10, 3), np.uint8))
    t0 = time.monotonic()
    b.delay()
    assert time.monotonic() - t0 < 0.5
    timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    t0 = time.monotonic()
    b.delay(5000)
    timer.join()
    # The interrupt ends the wait at once: far sooner than the 5 s asked for,
    # however busy the machine.
    assert time.monotonic() - t0 < 2.5
    with pytest.raises(TypeError):
        b.delay("x")
    b.close_windows()


def test_grey_and_binary():
    b = imaging.basicImg()
    pic = np.zeros((20, 20, 3), np.uint8)
    pic[5:15, 5:15] = (30, 180, 250)
    b.img = pic
    with pytest.raises(cv2.error):
        b.GRAY2BIN()
    assert b.img is pic and not hasattr(b, "Type")
    b.BGR2GRAY()
    assert b.img.shape == (20, 20) and b.Type == "灰度图"
    b.GRAY2BIN()
    assert b.Type == "二值化图" and set(np.unique(b.img)) == {0, 255}
    with pytest.raises(cv2.error):
        b.BGR2GRAY()


def test_methods_behave_like_python_functions():
    b = imaging.basicImg()
    f = imaging.basicImg.resize
    assert (f.__name__, f.__qualname__, f.__module__) == ("resize", "basicImg.resize", "control.imaging")
    assert f.__get__(None, imaging.basicImg) is f
    assert b.resize.__self__ is b and b.resize.__func__ is f
    b.img = np.zeros((4, 4, 3), np.uint8)
    f(b, (2, 2))
    assert b.img.shape == (2, 2, 3)
    with pytest.raises(TypeError):
        f()
    # Anything as the instance ends as an exception, not a crash.
    for junk in (None, 3, object()):
        with pytest.raises(AttributeError):
            f(junk)
    with pytest.raises(TypeError):
        b.resize(**{"newsize": (1, 1), "x": 1})


def test_missing_library_ends_the_import_with_its_own_error(run_py, tmp_path):
    (tmp_path / "pyzbar").mkdir()
    (tmp_path / "pyzbar" / "__init__.py").write_text("")
    (tmp_path / "pyzbar" / "pyzbar.py").write_text("raise ImportError('no zbar here')\n")
    res = run_py("import sys; sys.path.insert(0, %r)\nimport control.imaging" % str(tmp_path), check=False)
    assert res.returncode != 0
    assert res.stderr.strip().splitlines()[-1] == "ImportError: no zbar here"
    assert res.stdout == ""
