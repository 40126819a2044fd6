"""perception's Img steps in plain Python on cv2: the colour tracking and the
face recognition of one frame."""
import math
from collections import deque

import cv2
import numpy as np


class ColorTracker:
    """Img's blue-tracking state as plain fields, and its color_detect."""

    def __init__(self):
        self.colorLower = np.array([80, 43, 46])
        self.colorUpper = np.array([124, 255, 255])
        self.color = "blue"
        self.pts = deque(maxlen=16)
        self.midle = [0, 0]
        self.distance = 0

    def color_detect(self):
        self.data = "none"
        self.frame = np.copy(self.img)
        self.img_new = self.frame
        hsv = cv2.cvtColor(self.frame, cv2.COLOR_BGR2HSV)
        mask = cv2.inRange(hsv, self.colorLower, self.colorUpper)
        mask = cv2.erode(mask, None, iterations=2)
        mask = cv2.dilate(mask, None, iterations=2)
        cnts = cv2.findContours(mask.copy(), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[-2]
        if len(cnts) > 0:
            c = max(cnts, key=cv2.contourArea)
            left, top, w, h = cv2.boundingRect(c)
            if w > 60 and h > 60:
                self.img_new = self.frame[top:top + h, left:left + w]
                cv2.imshow("result", self.img_new)
                cv2.waitKey(3)
            (self.x, self.y), self.radius = cv2.minEnclosingCircle(c)
            m = cv2.moments(c)
            centre = (int(m["m10"] / m["m00"]), int(m["m01"] / m["m00"]))
            if self.radius > 5:
                self.pts.appendleft(centre)
                self.color_data = self.color
                X, Y = left + w / 2, top + h / 2
                self.distance = math.sqrt((X - 250) ** 2 + (Y - 250) ** 2)
                self.midle = [X, Y]
        else:
            self.pts.clear()
            self.color_data = "other_color"
            self.midle = [0, 0]
            self.distance = 0


def predict(img, detector, recognizer, names, face_name):
    """Img.predict on the frame img (marked in place); returns the face name
    it leaves, face_name when no face is known."""
    try:
        gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        faces = detector.detectMultiScale(gray, 1.1, 5, cv2.CASCADE_SCALE_IMAGE, (100, 100), (300, 300))
        for (x, y, w, h) in faces:
            cv2.rectangle(img, (x, y), (x + w, y + h), (0, 0, 255), 2)
            cv2.circle(img, (x + w // 2, y + h // 2), w // 2, (0, 255, 0), 1)
            ids, confidence = recognizer.predict(gray[y:y + h, x:x + w])
            print(("名字", "unkonw" if ids < 0 else str(names[ids]), "置信值：", confidence))
            try:
                if ids < 0 or confidence > 80:
                    cv2.putText(img, "unkonw", (x + 10, y - 10), cv2.FONT_HERSHEY_SIMPLEX, 0.75,
                                (0, 255, 0), 1)
                else:
                    cv2.putText(img, str(names[ids]), (x + 10, y - 10), cv2.FONT_HERSHEY_SIMPLEX,
                                0.75, (0, 255, 0), 1)
                    face_name = str(names[ids])
            except Exception:
                pass
        cv2.namedWindow("face recognize result", cv2.WINDOW_AUTOSIZE)
        cv2.imshow("face recognize result", img)
    except cv2.error:
        print("请到官网进行反馈")
    return face_name
