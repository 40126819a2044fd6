"""Leaks: the main calls of each module, succeeding and failing, a few
thousand times; the number of live objects, the interpreter's allocated
blocks and the reference counts of the arguments and results stay flat."""
import gc
import os
import sys
import types
import warnings

import numpy as np
import pytest

from conftest import BUILD

sys.path.insert(0, os.path.join(BUILD, "testext"))
import ctl_probe  # noqa: E402

ROUNDS = 2000


def measure():
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks()


def flat(call, args=(), rounds=ROUNDS):
    """Calls call(*args) `rounds` times (any exception is part of the call)
    and checks that nothing piles up."""

    def once():
        try:
            return call(*args)
        except Exception as e:  # failing calls are measured too
            return e

    for _ in range(rounds // 10):   # caches, interned names, first-use allocations
        once()
    # Small ints and texts are shared by the whole interpreter: only objects
    # of the call's own are counted.
    own = [a for a in args if not isinstance(a, (int, str, type(None)))]
    refs = [sys.getrefcount(a) for a in own]
    objects, blocks = measure()
    for _ in range(rounds):
        once()
    objects2, blocks2 = measure()
    assert [sys.getrefcount(a) for a in own] == refs
    # Less than one object or block left behind per ten calls: a leak of one
    # per call would show as `rounds`.
    assert objects2 - objects < rounds // 10, (objects, objects2)
    assert blocks2 - blocks < rounds // 10, (blocks, blocks2)
    result = once()
    if result is not None and not isinstance(result, (int, Exception)):
        before = sys.getrefcount(result)
        once()
        assert sys.getrefcount(result) == before


class Bad:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def core_cases():
    p = ctl_probe
    return [
        ("bind", p.posonly, (object(), [], {})),
        ("bind by keyword", lambda: p.posonly(1, 2, c=3, d=4), ()),
        ("unexpected keyword", lambda: p.posonly(1, 2, 3, bogus=1), ()),
        ("positional-only by keyword", lambda: p.posonly(a=1, b=2, c=3), ()),
        ("missing", p.posonly, ()),
        ("too many", p.posonly, (1, 2, 3, 4, 5)),
        ("method", p.Probe().method, (object(),)),
        ("unpack", p.unpack, ([1, 2],)),
        ("unpack fails", p.unpack, (None,)),
        ("builtins", p.builtins, ("abc",)),
        ("keyword compared", lambda: p.posonly(1, 2, **{"c\0": 1}), ()),
    ]


def imaging_cases():
    from control import imaging
    b = imaging.basicImg()
    pic = np.zeros((24, 32, 3), np.uint8)
    b.img = pic
    b.cam = types.SimpleNamespace(read=lambda: (True, pic), release=lambda: None)
    return [
        ("get_img", b.get_img, ()),
        ("img_flip", b.img_flip, ()),
        ("resize", b.resize, (tuple([32, 24]),)),
        ("grey", lambda: (b.BGR2GRAY(), setattr(b, "img", pic)), ()),
        ("get_frame of a missing file", b.get_frame, ("/nonexistent/x.png",)),
        # (OpenCV's own binding keeps a few blocks for every argument it
        # refuses, so failures are made before it.)
        ("resize, wrong count", b.resize, (tuple([1, 1]), 2)),
        ("flip, failing comparison", b.img_flip, (Bad(),)),
        ("show_image bad name", b.show_image, ("a\udcff", pic)),
    ]


def perception_cases(tmp_path):
    import shutil
    from control import perception
    model = tmp_path / "model"
    model.mkdir()
    shutil.copy("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
                str(model / "face_0.xml"))
    perception.model_path = str(model) + "/"
    i = perception.Img()
    i.img = np.zeros((40, 40, 3), np.uint8)
    i.color_detect_init("red")
    return [
        ("color_detect_init", i.color_detect_init, ("green",)),
        ("color_detect_init unknown", i.color_detect_init, ("nope",)),
        ("setcolorvalue", i.setcolorvalue, ("c", [0, 0, 0], [10, 255, 255])),
        ("face_detect_init bad text", i.face_detect_init, ("a\udcff",)),
    ]


def gpio_cases():
    from control import gpio
    from RPi import GPIO
    written = []
    gpio.time = types.SimpleNamespace(sleep=lambda s: None, time=lambda: 0.0)
    m = gpio.Mecanum_wheel.__new__(gpio.Mecanum_wheel)
    m.ser = types.SimpleNamespace(write=lambda b: written.clear())
    io = gpio.Io(3)
    GPIO.setup(io.gpio_num, GPIO.IN)
    pwm = gpio.PWM(1)

    def forgetting(f):
        # The board stand-in records every level it saw: not ours to keep.
        def call(*args):
            try:
                return f(*args)
            finally:
                GPIO._board.log.clear()
                GPIO._board.history.clear()
                for rec in vars(pwm._PWM__pw).values():
                    if isinstance(rec, (list, dict)):
                        rec.clear()
        return call

    io.get_io_in, pwm.change_duty = forgetting(io.get_io_in), forgetting(pwm.change_duty)
    return [
        ("car_contr", lambda: (m.car_contr(100, 0, 0), m.car_contr(0, 0, 0)), ()),
        ("car_contr overflow", m.car_contr, (1 << 70, 0, 0)),
        ("get_io_in", io.get_io_in, ()),
        ("change_duty", pwm.change_duty, (30,)),
        ("unknown port", gpio.Io, (99,)),
    ]


def unique_cases():
    from control import unique
    text = "一百二十三和四千零五"
    n = unique.Number_Convert(text)
    return [
        # A converter keeps every result it found: a new one each time.
        ("num_convert3", lambda: unique.Number_Convert(text).num_convert3(), ()),
        ("operate1", n.operate1, ("三万五千",)),
        ("operate1 fails", n.operate1, (None,)),
    ]


def test_no_leaks(tmp_path, monkeypatch):
    from control import gpio
    saved = dict(vars(gpio))
    try:
        groups = (core_cases() + imaging_cases() + perception_cases(tmp_path) + gpio_cases() +
                  unique_cases())
        for name, call, args in groups:
            try:
                # A warning the call gives would be kept by the test run.
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    flat(call, args)
            except AssertionError as e:
                raise AssertionError("%s: %s" % (name, e)) from None
    finally:
        vars(gpio).update(saved)
