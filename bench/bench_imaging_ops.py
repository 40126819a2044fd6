"""basicImg's image operations against the same cv2 and NumPy calls in Python.

Two loops over a generated 640x480 video, each through basicImg and written
directly, alternating rounds in one run; prints both ratios:
  skin smoothing:  get_img, beauty_face, delay
  line and shapes: get_img, the four 2-form line measurements, BGR2GRAY,
                   GRAY2BIN, bin_detect, then detect and cnt_center of each contour

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_imaging_ops.py
"""
import os
import sys
import tempfile

import cv2
import numpy as np

from control import imaging
import imutils
from benchlib import best_times, ratio_line, write_video

FRAMES = 60
ROUNDS = 5


def make_video(path):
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

    write_video(path, FRAMES, frame_at)


# ---- through the package ----------------------------------------------------------

def smoothing_package(path):
    b = imaging.basicImg()
    b.camera(path)
    n = 0
    while True:
        b.get_img()
        if not b.ret:
            break
        b.beauty_face()
        b.delay(1)
        n += 1
    b.close_camera()
    return n


def shapes_package(path):
    b = imaging.basicImg()
    b.camera(path)
    n = 0
    while True:
        b.get_img()
        if not b.ret:
            break
        b.offset_calculate2()
        b.line_angle2()
        b.offset2()
        b.dotted_line2()
        b.BGR2GRAY()
        b.GRAY2BIN()
        for c in b.bin_detect():
            b.detect(c, "正方形")
            b.cnt_center(c)
        n += 1
    b.close_camera()
    return n


# ---- the same calls written directly ------------------------------------------------

def beauty(frame):
    temp1 = cv2.bilateralFilter(frame, 3 * 5, 3 * 12.5, 3 * 12.5)
    temp2 = cv2.subtract(temp1, frame)
    temp2 = cv2.add(temp2, (10, 10, 10, 128))
    temp3 = cv2.GaussianBlur(temp2, (2 * 2 - 1, 2 * 2 - 1), 0)
    temp4 = cv2.add(frame, temp3)
    dst = cv2.addWeighted(frame, 0.1, temp4, 0.9, 0.0)
    dst = cv2.add(dst, (10, 10, 10, 255))
    cv2.namedWindow("after_beauty", cv2.WINDOW_AUTOSIZE)
    cv2.imshow("after_beauty", dst)


def smoothing_direct(path):
    cam = cv2.VideoCapture(path)
    n = 0
    while True:
        ret, frame = cam.read()
        if not ret:
            break
        beauty(frame)
        cv2.waitKey(1)
        n += 1
    cam.release()
    return n


def line_pic(frame):
    pic = cv2.cvtColor(frame.copy(), cv2.COLOR_BGR2GRAY)
    pic = cv2.threshold(pic, 0, 255, cv2.THRESH_OTSU)[1]
    return cv2.dilate(pic, None, iterations=2)


def offset(y, img):
    if y == -1:
        y = img.shape[0] // 2
    row = img[y]
    count = np.sum(row == 0)
    index = np.where(row == 0)
    if count == 0:
        return 0
    return int((index[0][0] + index[0][-1]) / 2 - img.shape[1] // 2)


def angle(img):
    h = img.shape[0]
    up = [offset(i, img) for i in range(0, h // 2, 10)]
    down = [offset(i, img) for i in range(h // 2, h, 10)]
    return (sum(up) // len(up) - sum(down) // len(down)) // 180


def presence(img):
    return bool(np.sum(img[img.shape[0] // 2] == 0) > 0)


def area(c):
    return cv2.contourArea(c)


def contours(img):
    found = imutils.grab_contours(cv2.findContours(img, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE))
    return [c for c in found if area(c) > 2000]


def dotted(img):
    cols = []
    for c in contours(img):
        if area(c) > 3000:
            m = cv2.moments(c)
            cols.append(int(m["m10"] / m["m00"]))
    if len(cols) < 2:
        return False
    return bool(np.std(np.array(cols)) <= 150)


def shape_is(c, name):
    shape = "未知形状"
    peri = cv2.arcLength(c, True)
    approx = cv2.approxPolyDP(c, 0.04 * peri, True)
    r1 = peri / 6.2
    r2 = (cv2.contourArea(c) / 3.14) ** 0.5
    if abs(r1 - r2) < 0.22 * r1 and len(approx) > 4:
        shape = "圆形"
    elif len(approx) == 3:
        shape = "三角形"
    elif len(approx) == 4:
        x, y, w, h = cv2.boundingRect(approx)
        shape = "正方形" if 0.95 <= w / float(h) <= 1.05 else "长方形"
    return shape == name


def center(c):
    m = cv2.moments(c)
    return [int(m["m10"] / m["m00"]), int(m["m01"] / m["m00"])]


def shapes_direct(path):
    cam = cv2.VideoCapture(path)
    n = 0
    while True:
        ret, frame = cam.read()
        if not ret:
            break
        pic = line_pic(frame)
        offset(pic.shape[0] // 2, pic)
        angle(line_pic(frame))
        presence(line_pic(frame))
        dotted(line_pic(frame))
        img = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        img = cv2.threshold(img, 0, 255, cv2.THRESH_OTSU)[1]
        for c in contours(img):
            shape_is(c, "正方形")
            center(c)
        n += 1
    cam.release()
    return n


def main():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.avi")
        make_video(path)
        # Silence the package's end-of-video message.
        imaging.print = lambda *a, **k: None
        for label, package, direct in [("skin smoothing", smoothing_package, smoothing_direct),
                                       ("line and shapes", shapes_package, shapes_direct)]:
            pkg, ref = best_times(package, direct, ROUNDS, FRAMES, path)
            print(ratio_line(label, pkg, ref, FRAMES))
        cv2.destroyAllWindows()
    print("frames per round: %d, best of %d rounds" % (FRAMES, ROUNDS))


if __name__ == "__main__":
    sys.exit(main())
