"""mlearn's CSV data set written and read in plain Python (cv2, the csv
module, NumPy), step by step: what pic2csv and Datasets.csv_read must match
byte for byte, value for value and failure for failure."""
import csv
import os

import cv2
import numpy as np


def pic2csv(pic_path, csv_path):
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


def csv_read(csv_path):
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
