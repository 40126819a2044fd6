"""The CSV data set written and read in plain Python (cv2, the csv module,
NumPy), step by step: what mlearn's pic2csv and Datasets.csv_read must match
byte for byte, value for value and failure for failure. Shared by the tests
and bench/bench_mlearn_csv.py; also the tests' way of catching printed lines."""
import contextlib
import csv
import io
import os

import cv2
import numpy as np
import pytest


def plain_pic2csv(pic_path, csv_path):
    classes = [name for name in os.listdir(pic_path) if "." not in name]
    with open(csv_path + ".csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["label"] + ["pixel%d" % i for i in range(4096)])
        for label, name in enumerate(classes):
            folder = pic_path + "/" + name
            for entry in os.listdir(folder):
                img = cv2.imread(folder + "/" + entry)
                gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
                small = cv2.resize(gray, (64, 64), interpolation=cv2.INTER_AREA)
                writer.writerow([label] + small.reshape(-1).tolist())


def plain_csv_read(csv_path):
    """Returns (X, Y)."""
    with open(csv_path) as f:
        first = [row[0] for row in csv.reader(f)]
        f.seek(0)
        rest = [row[1:] for row in csv.reader(f)]
    # Both arrays are built, still text, before either is converted.
    labels, cells = np.array(first[1:]), np.array(rest[1:])
    Y = labels.astype(np.int32)
    X = cells.astype(np.int32)
    return X, Y


def same_arrays(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)


def said(fn, *a, **k):
    """Runs fn, returns (result, printed lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        r = fn(*a, **k)
    return r, out.getvalue().splitlines()


def fails(exc, fn, *a, **k):
    """Runs fn expecting exc, returns (exception, printed lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(exc) as info:
        fn(*a, **k)
    return info.value, out.getvalue().splitlines()
