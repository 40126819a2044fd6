"""basicImg's image operations: morphology, skin smoothing, QR codes, contours
and shapes, black-line measurements."""
import collections
import os

import cv2
import numpy as np
import pytest

import control.imaging as imaging
from test_imaging import RecordingCv2

W, H = 640, 480


def frame_of(pic):
    b = imaging.basicImg()
    b.img = pic
    return b


def white_on_black(*boxes, size=(H, W)):
    """A black-and-white picture with white boxes (x0, y0, x1, y1), both ends included."""
    pic = np.zeros(size, np.uint8)
    for x0, y0, x1, y1 in boxes:
        pic[y0:y1 + 1, x0:x1 + 1] = 255
    return pic


def line_picture(*runs, size=(H, W)):
    """A white picture whose every row holds black columns [a, b) for each run."""
    pic = np.full(size, 255, np.uint8)
    for a, b in runs:
        pic[:, a:b] = 0
    return pic


def contour(*points):
    return np.array(points, np.int32).reshape(-1, 1, 2)


# ---- list defaults ---------------------------------------------------------------

def test_list_defaults_are_distinct_and_never_change():
    cls = imaging.basicImg
    with_list = [cls.show_image, cls.bin_detect, cls.line_angle1, cls.offset1, cls.dotted_line1]
    assert cls.offset_calculate1.__defaults__[0] == -1
    lists = [f.__defaults__[-1] for f in with_list] + [cls.offset_calculate1.__defaults__[1]]
    assert all(x == [] for x in lists)
    assert len({id(x) for x in lists}) == 6
    b = frame_of(line_picture((100, 142)))
    b.offset_calculate1(img=b.img, y=5)
    square = contour((0, 0), (9, 0), (9, 9), (0, 9))
    assert b.cnt_area(cnt=square) == 81.0 and b.cnt_center(c=square) == [4, 4]
    b.bin_detect()
    b.dotted_line1()
    assert lists == [[]] * 6


# ---- erosion, dilation, conversions ----------------------------------------------

def test_dilation_and_erosion_grow_and_shrink_by_two():
    one = np.zeros((20, 20), np.uint8)
    one[10, 10] = 255
    b = frame_of(one)
    b.Type = "灰度图"
    b.dilation()
    assert np.array_equal(b.img, white_on_black((8, 8, 12, 12), size=(20, 20)))
    b.erosion()
    assert np.array_equal(b.img, one)
    b.img = white_on_black((3, 3, 6, 6), size=(20, 20))
    b.erosion()
    assert not b.img.any()
    assert b.Type == "灰度图"
    colour = np.zeros((20, 20, 3), np.uint8)
    colour[10, 10] = (255, 0, 9)
    b.img = colour
    b.dilation()
    assert b.img.shape == (20, 20, 3)
    assert (b.img[8:13, 8:13] == (255, 0, 9)).all() and b.img.sum() == 25 * 264
    b.img = None
    with pytest.raises(cv2.error):
        b.erosion()
    with pytest.raises(cv2.error):
        b.dilation()
    assert b.img is None


def test_failing_conversion_leaves_frame_and_type():
    b = frame_of(np.full((10, 10, 3), 50, np.uint8))
    b.BGR2GRAY()
    grey = b.img
    with pytest.raises(cv2.error):
        b.BGR2GRAY()
    assert b.img is grey and b.Type == "灰度图"
    colour = np.full((10, 10, 3), 50, np.uint8)
    b.img = colour
    with pytest.raises(cv2.error):
        b.GRAY2BIN()
    assert b.img is colour and b.Type == "灰度图"


# ---- skin smoothing --------------------------------------------------------------

@pytest.mark.parametrize("value, shown", [(0, 19), (100, 119), (235, 254), (236, 255), (255, 255)])
@pytest.mark.parametrize("channels", [3, 1])
def test_beauty_face_on_uniform_pictures(monkeypatch, value, shown, channels):
    rec = RecordingCv2()
    monkeypatch.setattr(imaging, "cv2", rec)
    shape = (30, 40, 3) if channels == 3 else (30, 40)
    frame = np.full(shape, value, np.uint8)
    b = frame_of(frame)
    b.beauty_face()
    ((name, pic),) = rec.shown
    assert name == "after_beauty"
    assert pic.shape == shape and (pic == shown).all()
    assert b.img is frame and (frame == value).all()
    assert not hasattr(b, "Type")
    assert cv2.getWindowProperty("after_beauty", cv2.WND_PROP_AUTOSIZE) == cv2.WINDOW_AUTOSIZE


def test_beauty_face_uses_the_instance_windows_and_fails_before_them():
    calls = []

    class Mine(imaging.basicImg):
        def name_windows(self, name):
            calls.append(("name", name))

        def show_image(self, windows_name, img=[]):
            calls.append(("show", windows_name, img.shape))

    m = Mine()
    m.img = np.full((12, 16, 3), 7, np.uint8)
    m.beauty_face()
    assert calls == [("name", "after_beauty"), ("show", "after_beauty", (12, 16, 3))]
    m.img = None
    with pytest.raises(cv2.error):
        m.beauty_face()
    assert len(calls) == 2


# ---- QR codes --------------------------------------------------------------------

def qr_frame(*texts, scale=5):
    """A white colour frame holding a real QR code per text, side by side."""
    frame = np.full((H, W, 3), 255, np.uint8)
    x = 40
    for t in texts:
        code = cv2.QRCodeEncoder.create().encode(t)
        code = cv2.resize(code, None, fx=scale, fy=scale, interpolation=cv2.INTER_NEAREST)
        h, w = code.shape
        frame[60:60 + h, x:x + w] = code[:, :, None]
        x += w + 60
    return frame


EAN_L = ["0001101", "0011001", "0010011", "0111101", "0100011",
         "0110001", "0101111", "0111011", "0110111", "0001011"]
EAN_PARITY = ["LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
              "LGGLLG", "LGGGLL", "LGLGLL", "LGLGGL", "LGGLGL"]


def ean13_frame(digits):
    right = ["".join("1" if b == "0" else "0" for b in code) for code in EAN_L]
    bits = "101"
    for d, parity in zip(digits[1:7], EAN_PARITY[int(digits[0])]):
        bits += EAN_L[int(d)] if parity == "L" else right[int(d)][::-1]
    bits += "01010" + "".join(right[int(d)] for d in digits[7:]) + "101"
    row = np.repeat(np.array([0 if b == "1" else 255 for b in bits], np.uint8), 3)
    frame = np.full((H, W, 3), 255, np.uint8)
    frame[100:250, 80:80 + len(row)] = row[None, :, None]
    return frame


@pytest.mark.parametrize("texts", [["robot kit 42"], ["你好，机器人"]])
def test_erweima_detect_reads_and_marks_a_real_qr_code(monkeypatch, texts):
    rec = RecordingCv2()
    monkeypatch.setattr(imaging, "cv2", rec)
    frame = qr_frame(*texts)
    b = frame_of(frame)
    b.erweima_detect()
    assert b.er_data == texts[-1] and b.QR_code_data is b.er_data
    assert b.img is frame
    ((name, shown),) = rec.shown
    assert name == "Result of QRcode" and shown is frame
    assert (np.all(frame == (0, 0, 255), axis=2)).sum() > 1000
    assert (np.all(frame == (255, 0, 0), axis=2)).sum() > 1000


def test_erweima_detect_reads_a_bar_code_and_clears_without_symbols(monkeypatch):
    rec = RecordingCv2()
    monkeypatch.setattr(imaging, "cv2", rec)
    b = frame_of(ean13_frame("5901234123457"))
    b.erweima_detect()
    assert b.er_data == "5901234123457" and b.QR_code_data is b.er_data
    blank = np.full((H, W, 3), 200, np.uint8)
    b.img = blank
    b.erweima_detect()
    assert b.er_data == "none" and b.QR_code_data == "none"
    assert rec.shown[-1] == ("Result of QRcode", blank) and (blank == 200).all()


Rect = collections.namedtuple("Rect", "left top width height")
Sym = collections.namedtuple("Sym", "data type rect polygon")


class Decoder:
    """Stands for pyzbar.pyzbar: gives the symbols it was made with."""

    def __init__(self, *symbols):
        self.symbols = [Sym(d, "QRCODE", Rect(*r), []) for d, r in symbols]
        self.seen = []

    def decode(self, image):
        self.seen.append(image)
        return list(self.symbols)


def test_decode_display_marks_each_box_and_keeps_the_last_text(monkeypatch):
    rec = RecordingCv2()
    monkeypatch.setattr(imaging, "cv2", rec)
    dec = Decoder((b"first", (10, 20, 100, 80)), (b"\xff\xfebad", (200, 20, 101, 81)),
                  ("末".encode(), (400, 300, 60, 30)))
    monkeypatch.setattr(imaging, "pyzbar", dec)
    frame = np.zeros((H, W, 3), np.uint8)
    expected = frame.copy()
    for (x, y, w, h), (cx, cy, r) in [((10, 20, 100, 80), (60, 60, 40)), ((200, 20, 101, 81), (250, 60, 40)),
                                      ((400, 300, 60, 30), (430, 315, 15))]:
        cv2.rectangle(expected, (x, y), (x + w, y + h), (0, 0, 255), 5)
        cv2.circle(expected, (cx, cy), r, (255, 0, 0), 5)
    b = frame_of(frame)
    grey = np.zeros((H, W), np.uint8)
    b.decodeDisplay(image=grey)
    assert dec.seen == [grey]
    assert np.array_equal(frame, expected) and b.img is frame
    assert b.er_data == "末" and b.QR_code_data is b.er_data
    assert rec.shown == [("Result of QRcode", frame)]
    # Data that is not UTF-8 is kept with replacement characters.
    dec.symbols = dec.symbols[1:2]
    b.decodeDisplay(grey)
    assert b.er_data == "\ufffd\ufffdbad"
    # Nothing found: the earlier text stays.
    dec.symbols = []
    b.decodeDisplay(grey)
    assert b.er_data == "\ufffd\ufffdbad" and len(rec.shown) == 3


def test_qr_failures_and_subclass_hooks(monkeypatch):
    monkeypatch.setattr(imaging, "pyzbar", Decoder((b"x", (1, 2, 3, 4))))
    b = imaging.basicImg()
    b.er_data = "old"
    with pytest.raises(cv2.error):
        b.erweima_detect()
    assert b.er_data == "none" and b.QR_code_data == "none"
    # No frame to mark or show: the window's length test fails.
    for dec in (Decoder((b"x", (1, 2, 3, 4))), Decoder()):
        monkeypatch.setattr(imaging, "pyzbar", dec)
        with pytest.raises(TypeError):
            b.decodeDisplay(np.zeros((5, 5), np.uint8))
    b.img = np.zeros((10, 10), np.uint8)
    with pytest.raises(cv2.error):
        b.erweima_detect()

    calls = []

    class Mine(imaging.basicImg):
        def decodeDisplay(self, image):
            calls.append(("decode", image.shape))
            super().decodeDisplay(image)

        def name_windows(self, name):
            calls.append(("name", name))

        def show_image(self, windows_name, img=[]):
            calls.append(("show", windows_name))

    m = Mine()
    m.img = np.zeros((10, 12, 3), np.uint8)
    m.erweima_detect()
    assert calls == [("decode", (10, 12)), ("name", "Result of QRcode"), ("show", "Result of QRcode")]


# ---- contours and shapes ---------------------------------------------------------

@pytest.mark.parametrize("boxes, areas", [
    ([], []),
    ([(100, 100, 145, 145)], [2025.0]),                      # 46 x 46 pixels: 45 x 45
    ([(100, 100, 144, 144)], []),                            # 45 x 45 pixels: 1936
    ([(100, 100, 140, 150)], []),                            # exactly 2000
    ([(100, 100, 140, 151), (300, 300, 350, 320)], [2040.0]),
])
def test_bin_detect_keeps_contours_above_2000(boxes, areas):
    b = frame_of(white_on_black(*boxes))
    found = b.bin_detect()
    assert type(found) is list
    assert [b.cnt_area(c) for c in found] == areas
    assert all(type(b.cnt_area(c)) is float for c in found)


def test_bin_detect_picture_argument_ring_and_failures():
    ring = white_on_black((100, 100, 200, 200))
    ring[130:170, 130:170] = 0
    ring[145:155, 145:155] = 255                             # an island inside the hole
    b = frame_of(white_on_black())
    before = b.img
    (c,) = b.bin_detect(ring)
    assert b.cnt_area(c) == 100 * 100
    assert b.bin_detect() == [] and b.bin_detect([]) == [] and b.img is before
    assert len(b.bin_detect(np.zeros((0, 5), np.uint8))) == 0
    with pytest.raises(TypeError):
        b.bin_detect(None)
    with pytest.raises(cv2.error):
        b.bin_detect(np.zeros((50, 50, 3), np.uint8))


def test_bin_detect_goes_through_cnt_area_and_imutils(monkeypatch):
    grabbed = []
    real = imaging.imutils

    class Imutils:
        def grab_contours(self, found):
            grabbed.append(len(found))
            return real.grab_contours(found)

    monkeypatch.setattr(imaging, "imutils", Imutils())

    class Mine(imaging.basicImg):
        def cnt_area(self, cnt):
            return 2000.5

    m = Mine()
    m.img = white_on_black((10, 10, 12, 12), (50, 50, 52, 52))
    assert len(m.bin_detect()) == 2 and grabbed == [2]


@pytest.mark.parametrize("c, name", [
    (contour((0, 0), (94, 0), (94, 99), (0, 99)), "正方形"),      # 95 x 100
    (contour((0, 0), (104, 0), (104, 99), (0, 99)), "正方形"),    # 105 x 100
    (contour((0, 0), (105, 0), (105, 99), (0, 99)), "长方形"),    # 106 x 100
    (contour((0, 0), (99, 0), (99, 94), (0, 94)), "长方形"),      # 100 x 95
    (contour((0, 0), (120, 0), (60, 100)), "三角形"),
    (contour((5, 5)), "未知形状"),
    (contour((5, 5), (50, 9)), "未知形状"),
])
def test_detect_names_polygons(c, name):
    b = imaging.basicImg()
    for shape in ["圆形", "三角形", "正方形", "长方形", "未知形状", "square", 5]:
        assert b.detect(c, shape) is (shape == name)


def test_detect_on_drawn_shapes():
    pic = np.zeros((H, W), np.uint8)
    cv2.circle(pic, (120, 120), 50, 255, -1)
    pic[250:350, 100:200] = 255
    cv2.fillPoly(pic, [contour((400, 100), (560, 100), (480, 250))], 255)
    pic[300:360, 350:550] = 255
    b = frame_of(pic)
    names = {}
    for c in b.bin_detect():
        (hits,) = [s for s in ["圆形", "三角形", "正方形", "长方形"] if b.detect(c=c, Shape=s)]
        names[tuple(b.cnt_center(c))] = hits
    assert names == {(120, 120): "圆形", (149, 299): "正方形", (480, 150): "三角形", (449, 329): "长方形"}


@pytest.mark.parametrize("c, centre", [
    (contour((0, 0), (32, 0), (0, 61)), [10, 20]),            # (10.67, 20.33)
    (contour((0, 0), (-32, 0), (0, -61)), [-10, -20]),        # truncated toward zero
])
def test_cnt_center_truncates(c, centre):
    got = imaging.basicImg().cnt_center(c)
    assert got == centre and all(type(v) is int for v in got)


def test_cnt_draw_marks_the_frame_in_place():
    c = contour((100, 100), (300, 100), (300, 200), (100, 200))
    frame = np.zeros((H, W, 3), np.uint8)
    expected = frame.copy()
    cv2.drawContours(expected, [c], -1, (0, 255, 0), 2)
    cv2.putText(expected, "box", (200, 150), 0, 2, (0, 255, 0), 3)
    b = frame_of(frame)
    assert b.cnt_draw(c, shape="box") is None
    assert b.img is frame and np.array_equal(frame, expected)
    grey = np.full((H, W), 255, np.uint8)
    b.img = grey
    b.cnt_draw(c, "box")
    assert (grey == 0).sum() > 1000 and set(np.unique(grey)) == {0, 255}


def test_cnt_draw_and_center_failures():
    flat = contour((10, 10), (50, 10), (90, 10))
    frame = np.zeros((50, 100, 3), np.uint8)
    b = frame_of(frame)
    with pytest.raises(ZeroDivisionError):
        b.cnt_center(flat)
    with pytest.raises(ZeroDivisionError):
        b.cnt_draw(flat, "x")
    assert not frame.any()


# ---- black-line measurements -----------------------------------------------------

@pytest.mark.parametrize("runs, offset", [
    ([], 0),
    ([(100, 142)], -199),            # centre 120.5
    ([(500, 502)], 180),             # centre 500.5
    ([(319, 322)], 0),               # centre exactly on column 320
    ([(319, 321)], 0),               # 319.5: -0.5 truncates to 0
    ([(10, 20), (600, 610)], -10),   # outer ends 10 and 609
])
def test_offset_calculate1(runs, offset):
    pic = line_picture(*runs)
    b = imaging.basicImg()
    got = b.offset_calculate1(-1, pic)
    assert got == offset and type(got) is int
    assert b.offset1(pic) is bool(runs)
    assert b.img is None


def test_offset_rows_and_current_frame():
    pic = np.full((H, W), 255, np.uint8)
    pic[H // 2, 400] = 0
    pic[-1, 100] = 0
    pic[-2, 200] = 0
    b = frame_of(pic)
    assert b.offset_calculate1() == 80 == b.offset_calculate1(H // 2) == b.offset_calculate1(y=-1.0)
    assert b.offset_calculate1(-2) == -120
    assert b.offset_calculate1(H - 1, np.zeros((0, W), np.uint8)) == -220
    assert b.offset1() is True and b.offset1([]) is True
    with pytest.raises(IndexError):
        b.offset_calculate1(H)
    with pytest.raises(TypeError):
        b.offset1(None)
    # Three channels: a column counts when any of its values is 0.
    colour = np.full((H, W, 3), 255, np.uint8)
    colour[:, 500, 2] = 0
    colour[:, 502, 0] = 0
    b.img = colour
    assert b.offset_calculate1() == 181 and b.offset1() is True and b.line_angle1() == 0
    b.img = None
    with pytest.raises(AttributeError):
        b.offset1()
    # A given row is taken without reading the picture's shape.
    with pytest.raises(TypeError):
        b.offset_calculate1(5)
    assert b.offset_calculate1(0, [np.array([1, 2])]) == 0


def lean_picture(upper, lower):
    """One dark column per half, at the given offsets from the centre column."""
    pic = np.full((H, W), 255, np.uint8)
    pic[:H // 2, W // 2 + upper] = 0
    pic[H // 2:, W // 2 + lower] = 0
    return pic


@pytest.mark.parametrize("upper, lower, angle", [
    (0, 0, 0), (179, 0, 0), (180, 0, 1), (100, -259, 1), (100, -260, 2),
    (-1, 0, -1), (-180, 0, -1), (-181, 0, -2), (-90, 90, -1),
])
def test_line_angle1(upper, lower, angle):
    b = imaging.basicImg()
    got = b.line_angle1(lean_picture(upper, lower))
    assert got == angle and type(got) is int


def test_line_angle1_floors_means_and_uses_the_instance():
    # One sampled row of the upper half at -1, the rest without line: a mean of
    # -1/24 is -1, the lean (-1 - 0) // 180 is -1.
    pic = np.full((H, W), 255, np.uint8)
    pic[30, 319] = 0
    b = frame_of(pic)
    assert b.line_angle1() == -1
    pic[30, 319] = 255
    pic[31, 319] = 0                 # not a sampled row
    assert b.line_angle1() == 0
    with pytest.raises(ZeroDivisionError):
        b.line_angle1(np.zeros((1, 5), np.uint8))

    rows = []

    class Mine(imaging.basicImg):
        def offset_calculate1(self, y=-1, img=[]):
            rows.append(y)
            return 360 if y < H // 2 else 0

    m = Mine()
    assert m.line_angle1(pic) == 2
    assert rows == list(range(0, 240, 10)) + list(range(240, 480, 10))


@pytest.mark.parametrize("boxes, dotted", [
    ([(80, 100, 120, 200), (380, 300, 420, 400)], True),       # columns 100 and 400: deviation 150
    ([(80, 100, 120, 200), (382, 300, 422, 400)], False),      # 100 and 402
    ([(80, 100, 120, 200), (100, 300, 140, 400), (90, 20, 130, 80)], True),
    ([(80, 100, 120, 200)], False),
    ([], False),
    ([(80, 100, 120, 200), (100, 300, 150, 350)], False),      # second blob's area 2500
])
def test_dotted_line1(boxes, dotted):
    b = frame_of(white_on_black(*boxes))
    assert b.dotted_line1() is dotted
    assert imaging.basicImg().dotted_line1(b.img) is dotted


def test_dotted_line1_goes_through_the_instance():
    calls = []

    class Mine(imaging.basicImg):
        def bin_detect(self, img=[]):
            calls.append(img.shape)
            return [contour((0, 0), (100, 0), (100, 100), (0, 100)), contour((400, 0), (500, 0), (500, 100))]

        def cnt_area(self, cnt):
            return 3000.5

    m = Mine()
    m.img = np.zeros((30, 40), np.uint8)
    # Centroid columns 50 and 466: deviation 208.
    assert m.dotted_line1() is False and calls == [(30, 40)]


def colour_line_frame(dark_cols):
    frame = np.full((H, W, 3), (200, 210, 190), np.uint8)
    frame[:, dark_cols[0]:dark_cols[1]] = (20, 30, 40)
    return frame


def test_two_forms_measure_a_copy(monkeypatch):
    frame = colour_line_frame((100, 142))
    kept = frame.copy()
    b = frame_of(frame)
    b.Type = "灰度图"
    line = cv2.dilate(cv2.threshold(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY), 0, 255, cv2.THRESH_OTSU)[1],
                      None, iterations=2)
    results = [b.offset_calculate2(), b.line_angle2(), b.offset2(), b.dotted_line2()]
    assert results == [b.offset_calculate1(-1, line), b.line_angle1(line), b.offset1(line), b.dotted_line1(line)]
    assert results == [-199, 0, True, False]
    assert [type(r) for r in results] == [int, int, bool, bool]
    assert b.img is frame and np.array_equal(frame, kept) and b.Type == "灰度图"
    # Light blobs on a dark ground make a dotted line.
    dots = np.zeros((H, W, 3), np.uint8)
    for y in (40, 200, 360):
        dots[y:y + 80, 280:340] = 255
    assert frame_of(dots).dotted_line2() is True

    for grey in (None, np.zeros((H, W), np.uint8)):
        b.img = grey
        for f in (b.offset_calculate2, b.line_angle2, b.offset2, b.dotted_line2):
            with pytest.raises(AttributeError if grey is None else cv2.error):
                f()
        assert b.img is grey


def test_two_forms_call_the_one_forms_through_the_instance():
    seen = []

    class Mine(imaging.basicImg):
        def offset_calculate1(self, y=-1, img=[]):
            seen.append(("offset", y, img.shape, set(np.unique(img))))
            return "o"

        def line_angle1(self, img=[]):
            seen.append(("angle", img.shape))
            return "a"

        def offset1(self, img=[]):
            seen.append(("presence", img.shape))
            return "p"

        def dotted_line1(self, img=[]):
            seen.append(("dotted", img.shape))
            return "d"

    m = Mine()
    m.img = colour_line_frame((300, 340))[:101]
    assert [m.offset_calculate2(), m.line_angle2(), m.offset2(), m.dotted_line2()] == ["o", "a", "p", "d"]
    assert seen == [("offset", 50, (101, W), {0, 255}), ("angle", (101, W)), ("presence", (101, W)),
                    ("dotted", (101, W))]


def test_globals_are_looked_up_at_each_call(monkeypatch):
    used = []
    real_np = imaging.np

    class Np:
        def __getattr__(self, name):
            used.append(name)
            return getattr(real_np, name)

    monkeypatch.setattr(imaging, "np", Np())
    monkeypatch.setattr(imaging, "int", lambda v: 7, raising=False)
    b = frame_of(line_picture((100, 142)))
    assert b.offset_calculate1() == 7
    assert b.cnt_center(contour((0, 0), (32, 0), (0, 61))) == [7, 7]
    b.dotted_line1(white_on_black((80, 100, 120, 200), (380, 300, 420, 400)))
    assert used == ["sum", "where", "array", "std"]


# ---- texts for OpenCV, and Img -----------------------------------------------------

def test_lone_surrogate_texts_raise_instead_of_crashing(run_py, tmp_path):
    # In a child: a crash there fails this test instead of the whole run.
    res = run_py(
        "import numpy as np, control.imaging as m\n"
        "m.picture_path = %r\n"
        "b = m.basicImg(); b.img = np.zeros((20, 20, 3), np.uint8)\n"
        "bad = 'a\\ud800'\n"
        "calls = [lambda: b.name_windows(bad), lambda: b.show_image(bad), lambda: b.write_image(bad),\n"
        "         lambda: b.camera(bad), lambda: b.get_frame(bad),\n"
        "         lambda: m.pic_read(bad, 1),\n"
        "         lambda: b.cnt_draw(np.array([[[1, 1]], [[9, 1]], [[9, 9]]], np.int32), bad)]\n"
        "for f in calls:\n"
        "    try: f()\n"
        "    except UnicodeEncodeError: print('raised')\n"
        "print(b.cam, b.img.any())\n" % (str(tmp_path) + "/"))
    assert res.stdout.split("\n") == ["raised"] * 7 + ["None False", ""]
    assert os.listdir(str(tmp_path)) == []


def test_pic_read_takes_undecodable_file_names(tmp_path):
    # Names from os.listdir on a non-UTF-8 file system: NumPy opens them.
    pic = np.full((6, 7, 3), 33, np.uint8)
    ok, data = cv2.imencode(".png", pic)
    path = os.path.join(os.fsencode(str(tmp_path)), b"\xff.png")
    with open(path, "wb") as f:
        f.write(data.tobytes())
    name = os.fsdecode(path)
    assert "\udcff" in name
    assert np.array_equal(imaging.pic_read(name, cv2.IMREAD_COLOR), pic)


def test_img_inherits_every_operation():
    from control import perception
    assert issubclass(perception.Img, imaging.basicImg)
    for name in ["erosion", "beauty_face", "erweima_detect", "offset_calculate2", "dotted_line1",
                 "bin_detect", "detect", "cnt_draw", "cnt_center"]:
        assert name not in vars(perception.Img)
    img = perception.Img()
    img.img = white_on_black((100, 100, 145, 145))
    (c,) = img.bin_detect()
    assert img.detect(c, "正方形") is True and img.cnt_center(c) == [122, 122]
    assert img.offset_calculate1() == 0 and img.offset1() is True and img.dotted_line1() is False
    img.img = colour_line_frame((100, 142))
    assert img.offset_calculate2() == -199 and img.Type is None
    img.dilation()
    assert img.img.shape == (H, W, 3)
