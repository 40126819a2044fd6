"""pic2csv and Datasets.csv_read against the same steps in plain Python.

Makes 1000 pictures (10 classes x 100 JPEGs: most 64x64, a tenth 120x90
and a twentieth 320x240), then in one run: writes the CSV data set with
mlearn.pic2csv and with cv2 + csv.writer, checks the two files are
byte-identical and prints the ratio; times the OpenCV calls alone (read,
grey, resize of every picture) against pic2csv in alternating rounds and
prints that ratio, which stays within 1.3; reads that CSV with
Datasets.csv_read and with the csv reader (twice) + NumPy, checks the arrays
are the same and prints that ratio. Last, a few spoilt files must fail the
same way on both roads.

    PYTHONPATH=build/python:build/standins /usr/bin/python3 bench/bench_mlearn_csv.py
"""
import contextlib
import io
import os
import sys
import tempfile
import time

import cv2
import numpy as np

from benchlib import best_times, ratio_line, tests_on_path

tests_on_path()
from mlearn_support import same_arrays  # noqa: E402
from reference.mlearn import csv_read as plain_csv_read, pic2csv as plain_pic2csv  # noqa: E402
from support import outcome  # noqa: E402

from control import mlearn  # noqa: E402

CLASSES = 10
PER_CLASS = 100
ROUNDS = 3


def picture_size(i):
    """(height, width) of picture i of a class."""
    return (240, 320) if i % 20 == 7 else (90, 120) if i % 10 == 3 else (64, 64)


def make_pictures(root):
    rng = np.random.default_rng(0)
    for c in range(CLASSES):
        folder = os.path.join(root, "class%d" % c)
        os.makedirs(folder)
        for i in range(PER_CLASS):
            img = rng.integers(0, 255, picture_size(i) + (3,), dtype=np.uint8)
            cv2.putText(img, str(c), (12, 52), cv2.FONT_HERSHEY_SIMPLEX, 1.8, (255, 255, 255), 4)
            assert cv2.imwrite(os.path.join(folder, " %d.jpg" % i), img)


def best(fn, *args):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times)


def package_read(path):
    d = mlearn.Datasets()
    with contextlib.redirect_stdout(io.StringIO()):
        d.csv_read(path)
    return d.X, d.Y


def package_write(root, name):
    with contextlib.redirect_stdout(io.StringIO()):
        mlearn.pic2csv(root, name)
    return CLASSES * PER_CLASS


def opencv_alone(root, name):
    """The OpenCV calls pic2csv makes, and nothing else."""
    n = 0
    for cls in [c for c in os.listdir(root) if "." not in c]:
        folder = root + "/" + cls
        for entry in os.listdir(folder):
            gray = cv2.cvtColor(cv2.imread(folder + "/" + entry), cv2.COLOR_BGR2GRAY)
            cv2.resize(gray, (64, 64), interpolation=cv2.INTER_AREA)
            n += 1
    return n


SPOILT = [b"h,p\n1,2\n3,1.5\n", b"h,p\n1,2\n3\n", b"h,p\n1,2\n\n", b"h,p\n\"7\",1\n",
          b"h,p\n2147483648,1\n", b"h,p\n1,\n", b"h\n\xff,1\n"]


def main():
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, "pics")
        make_pictures(root)
        pkg_csv, plain_csv = os.path.join(d, "package"), os.path.join(d, "plain")
        n = CLASSES * PER_CLASS

        package_write(root, pkg_csv)  # warm the file cache for both
        t_pkg = best(package_write, root, pkg_csv)
        t_plain = best(plain_pic2csv, root, plain_csv)
        with open(pkg_csv + ".csv", "rb") as a, open(plain_csv + ".csv", "rb") as b:
            assert a.read() == b.read(), "pic2csv: files differ"
        print("pic2csv, %d pictures: package %.3f ms/picture, plain %.3f ms/picture, byte-identical"
              % (n, t_pkg / n * 1e3, t_plain / n * 1e3))
        print("pic2csv ratio plain/package: %.1fx" % (t_plain / t_pkg))
        t_pkg, t_cv = best_times(package_write, opencv_alone, ROUNDS * 2, n, root, pkg_csv)
        print(ratio_line("pic2csv against its OpenCV calls alone", t_pkg, t_cv, n,
                         unit="picture", direct="OpenCV alone"))

        X, Y = package_read(pkg_csv + ".csv")
        pX, pY = plain_csv_read(pkg_csv + ".csv")
        assert same_arrays(X, pX) and same_arrays(Y, pY), "csv_read: arrays differ"
        r_pkg = best(package_read, pkg_csv + ".csv")
        r_plain = best(plain_csv_read, pkg_csv + ".csv")
        print("csv_read, %d rows: package %.1f ms, plain %.1f ms, same arrays" % (n, r_pkg * 1e3, r_plain * 1e3))
        print("csv_read ratio plain/package: %.1fx" % (r_plain / r_pkg))

        bad = os.path.join(d, "bad.csv")
        for content in SPOILT:
            with open(bad, "wb") as f:
                f.write(content)
            got, want = outcome(package_read, bad), outcome(plain_csv_read, bad)
            assert got[0] == want[0], (content, got, want)
            if got[0] != "ok":
                assert got[1] == want[1], (content, got, want)
            else:
                assert all(same_arrays(a, b) for a, b in zip(got[1], want[1])), content
        print("spoilt files: %d, same results and failures on both roads" % len(SPOILT))


if __name__ == "__main__":
    sys.exit(main())
