"""Face recognition loop through Img against the same calls written on cv2 directly.

Trains an LBPH model from a 640x480 video of the face photo, then reads every
frame of it and recognises the faces (detect, mark, recognise, print, label,
show), in both variants, alternating rounds in one run; console lines go to
a null sink in both. Prints the ratio.

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_face_predict.py
"""
import contextlib
import os
import shutil
import sys
import tempfile

import cv2
import numpy as np

from control import perception
from benchlib import best_times, ratio_line, write_video

FRAMES = 60
ROUNDS = 5
CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def make_video(path):
    photo = cv2.imread(ASTRONAUT)

    def frame_at(i):
        frame = np.zeros((480, 640, 3), np.uint8)
        shift = i % 16  # the face moves a little from frame to frame
        frame[:, 56 + shift:568 + shift] = photo[:480]
        return frame

    write_video(path, FRAMES, frame_at)


def through_package(path, img):
    img.camera(path)
    n = 0
    while True:
        img.get_img()
        if not img.ret:
            break
        img.predict()
        img.delay(1)
        n += 1
    img.close_camera()
    return n


def direct(path, detector, recognizer, names):
    cam = cv2.VideoCapture(path)
    face_name = "none"
    n = 0
    while True:
        ret, frame = cam.read()
        if not ret:
            break
        img = frame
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
        cv2.waitKey(1)
        n += 1
    cam.release()
    return n, face_name


def main():
    with tempfile.TemporaryDirectory() as d:
        model_dir = os.path.join(d, "model") + "/"
        os.makedirs(model_dir)
        shutil.copy(CASCADE, model_dir + "face_0.xml")
        perception.model_path = model_dir
        perception.dat_path = os.path.join(d, "data") + "/"
        path = os.path.join(d, "bench.avi")
        make_video(path)
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            trainer = perception.Img()
            trainer.change_ID("bench")
            trainer.camera(path)
            trainer.get_data(8)
            trainer.close_camera()
            trainer.train()
            names = trainer.names
            # Set-up outside the timed loops: the model loaded once for each.
            img = perception.Img()
            img.predict_init("bench")
            detector = cv2.CascadeClassifier(CASCADE)
            recognizer = cv2.face.LBPHFaceRecognizer_create()
            recognizer.read(model_dir + "bench.yml")
            found = []

            def through_direct(path):
                n, face_name = direct(path, detector, recognizer, names)
                found.append(face_name)
                return n

            pkg, ref = best_times(lambda p: through_package(p, img), through_direct, ROUNDS, FRAMES, path)
            assert set(found) == {"bench"} and img.face_name == "bench", (found, img.face_name)
        cv2.destroyAllWindows()
    print("frames per round: %d, best of %d rounds" % (FRAMES, ROUNDS))
    print(ratio_line("Img", pkg, ref, FRAMES))

if __name__ == "__main__":
    sys.exit(main())
