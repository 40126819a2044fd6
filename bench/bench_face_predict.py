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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from reference import perception as plain  # noqa: E402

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
        face_name = plain.predict(frame, detector, recognizer, names, face_name)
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
