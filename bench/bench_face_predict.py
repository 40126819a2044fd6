"""Face recognition loop through Img against the same calls written on cv2 directly.

Trains an LBPH model from a 640x480 video of the face photo, then reads every
frame of it and recognises the faces (detect, mark, recognise, print, label,
show), in both variants, alternating rounds in one run; console lines go to
a null sink in both. Prints the ratio.

    PYTHONPATH=build/python:build/standins xvfb-run -a /usr/bin/python3 bench/bench_face_predict.py
"""
import contextlib
import os
import sys

import cv2
import numpy as np

from control import perception
from benchlib import (CASCADE, best_times, direct_frames, face_models, package_frames, ratio_line, rounds_line,
                      tests_on_path, video)

tests_on_path()
from reference import perception as plain  # noqa: E402

FRAMES = 60
ROUNDS = 5
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def frames():
    photo = cv2.imread(ASTRONAUT)

    def frame_at(i):
        frame = np.zeros((480, 640, 3), np.uint8)
        shift = i % 16  # the face moves a little from frame to frame
        frame[:, 56 + shift:568 + shift] = photo[:480]
        return frame

    return frame_at


def package_step(img):
    img.predict()
    img.delay(1)


def through_package(path, img):
    return package_frames(img, path, package_step)


def direct(path, detector, recognizer, names):
    face_name = ["none"]

    def step(frame):
        face_name[0] = plain.predict(frame, detector, recognizer, names, face_name[0])
        cv2.waitKey(1)

    return direct_frames(path, step), face_name[0]


def main():
    with video(FRAMES, frames()) as (d, path):
        model_dir = face_models(perception, d)
        perception.dat_path = os.path.join(d, "data") + "/"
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
    print(rounds_line(FRAMES, ROUNDS))
    print(ratio_line("Img", pkg, ref, FRAMES))


if __name__ == "__main__":
    sys.exit(main())
