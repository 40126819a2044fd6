"""basicImg's skin smoothing, black-line measurements and contour helpers in
plain Python on cv2 and NumPy."""
import cv2
import imutils
import numpy as np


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
