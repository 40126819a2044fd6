"""What the mlearn tests and bench/bench_mlearn_csv.py share: arrays compared and
printed lines caught."""
import contextlib
import io

import numpy as np
import pytest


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
