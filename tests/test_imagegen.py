import os
import random
import shutil

import numpy as np
import pytest
from PIL import Image

import surface
import control.imagegen as imagegen

DONE = "图片生成完毕\n"
DEJAVU = "/usr/share/fonts/truetype/dejavu/"
# Five faces that fonts-dejavu-core installs on Debian 12 and 13 alike (13
# moved the Mono faces into fonts-dejavu-mono, which core depends on there; the
# Oblique ones are in neither 12's core nor its dependencies).
FONTS = ["DejaVuSans.ttf", "DejaVuSerif-Bold.ttf", "DejaVuSansMono.ttf",
         "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf"]
DIGITS = [str(d) for d in range(10)]


@pytest.fixture
def out(tmp_path, monkeypatch):
    """Fonts in <tmp>/class/fonts/, the working directory <tmp>/work; returns an empty root."""
    fonts = tmp_path / "class" / "fonts"
    fonts.mkdir(parents=True)
    for i, name in enumerate(FONTS, 1):
        shutil.copy(DEJAVU + name, fonts / ("%d.ttf" % i))
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    root = tmp_path / "out"
    root.mkdir()
    return root


def listing(root):
    return {d: sorted(os.listdir(root / d)) for d in sorted(os.listdir(root))}


def test_globals_in_order():
    names = [k for k in vars(imagegen) if not k.startswith("__")]
    assert names == ["Image", "ImageDraw", "ImageFont", "os", "random", "number", "alphabet", "ALPHABET",
                     "font_type", "angle_type", "image_size", "fontsize", "getRandomColor", "getfont",
                     "getangle", "getlocation", "creat_number_img"]
    assert imagegen.Image.__name__ == "PIL.Image" and imagegen.ImageFont.__name__ == "PIL.ImageFont"
    assert imagegen.number == DIGITS
    assert imagegen.alphabet == [c for c in "abcdefghijlmnopqrstuvwxyz"] and len(imagegen.alphabet) == 25
    assert imagegen.ALPHABET == [c.upper() for c in imagegen.alphabet]
    assert imagegen.font_type == ["1", "2", "3", "4", "5"] and imagegen.angle_type == [0]
    assert (imagegen.image_size, imagegen.fontsize) == (64, 50)
    assert imagegen.__doc__ is None


SURFACE = [("getRandomColor", "()", None), ("getfont", "()", None), ("getangle", "()", None),
           ("getlocation", "()", None), ("creat_number_img", "(num, path)", None)]


def test_surface():
    surface.check(imagegen, SURFACE)


def test_choice_functions():
    random.seed(5)
    spots = {imagegen.getlocation() for _ in range(3000)}
    assert all(type(x) is int and type(y) is int for x, y in spots)
    assert {x for x, _ in spots} == set(range(15)) == {y for _, y in spots}
    fonts = {imagegen.getfont() for _ in range(300)}
    assert fonts == {"../class/fonts/%d.ttf" % i for i in range(1, 6)}
    assert {imagegen.getangle() for _ in range(20)} == {0}
    colour = imagegen.getRandomColor()
    assert type(colour) is tuple and len(colour) == 3
    assert all(type(v) is int and 0 <= v <= 255 for v in colour)


def test_two_pictures_per_digit(out, capsys):
    assert imagegen.creat_number_img(2, str(out)) is None
    assert capsys.readouterr().out == DONE
    assert listing(out) == {d: [" 0.jpg", " 1.jpg"] for d in DIGITS}
    for d in DIGITS:
        for j in (0, 1):
            with Image.open(out / d / (" %d.jpg" % j)) as im:
                assert (im.format, im.mode, im.size) == ("JPEG", "RGB", (64, 64))
    # Again with one picture: only those numbered 0 are replaced.
    old = {(d, p): (out / d / p).read_bytes() for d in DIGITS for p in (" 0.jpg", " 1.jpg")}
    random.seed(99)
    imagegen.creat_number_img(num=1, path=str(out) + "/")  # a trailing "/" names the same files
    assert listing(out) == {d: [" 0.jpg", " 1.jpg"] for d in DIGITS}
    assert all((out / d / " 1.jpg").read_bytes() == old[(d, " 1.jpg")] for d in DIGITS)
    assert sum((out / d / " 0.jpg").read_bytes() != old[(d, " 0.jpg")] for d in DIGITS) >= 9


@pytest.mark.parametrize("num", [0, -3])
def test_no_pictures_still_says_done(out, capsys, num):
    imagegen.creat_number_img(num, str(out))
    assert os.listdir(out) == [] and capsys.readouterr().out == DONE


class Recorder:
    """Stands in for the random module, logging each call and passing it on."""

    def __init__(self):
        self.log = []

    def __getattr__(self, name):
        real = getattr(random, name)

        def call(*a, **k):
            self.log.append((name,) + a)
            return real(*a, **k)

        return call


def expected_calls(numbers, font_type=("1", "2", "3", "4", "5"), angle_type=(0,), span=14):
    calls = []
    for _ in numbers:
        calls += [("randint", 0, 255)] * 3 + [("sample", list(font_type), 1)]
        calls += [("randint", 0, span)] * 2 + [("randint", 0, 255)] * 3 + [("sample", list(angle_type), 1)]
    return calls


def test_random_choices_in_order_through_the_shared_generator(out, monkeypatch):
    rec = Recorder()
    with monkeypatch.context() as m:
        m.setattr(imagegen, "random", rec)
        imagegen.creat_number_img(1, str(out))
    assert rec.log == expected_calls(DIGITS)
    # The module's own random uses the process's one generator.
    random.seed(1234)
    imagegen.creat_number_img(2, str(out))
    after = random.getstate()
    random.seed(1234)
    for _ in range(2):
        for _ in DIGITS:
            [random.randint(0, 255) for _ in range(3)]
            random.sample(["1", "2", "3", "4", "5"], 1)
            random.randint(0, 14), random.randint(0, 14)
            [random.randint(0, 255) for _ in range(3)]
            random.sample([0], 1)
    assert random.getstate() == after


def test_pillow_calls(out, monkeypatch):
    calls = []

    class Spy:
        def __init__(self, real, names):
            self.real, self.names = real, names

        def __getattr__(self, name):
            attr = getattr(self.real, name)
            if name not in self.names:
                return attr

            def call(*a, **k):
                calls.append((name, a, k))
                return attr(*a, **k)

            return call

    real_new = Image.new

    def new(*a, **k):
        image = real_new(*a, **k)
        calls.append(("new", a, k))
        orig_rotate = image.rotate

        def rotate(*ra, **rk):
            calls.append(("rotate", ra, rk))
            rotated = orig_rotate(*ra, **rk)
            orig_save = rotated.save
            rotated.save = lambda *sa, **sk: (calls.append(("save", sa, sk)), orig_save(*sa, **sk))[1]
            return rotated

        image.rotate = rotate
        return image

    monkeypatch.setattr(imagegen, "Image", type("I", (), {"new": staticmethod(new)}))
    monkeypatch.setattr(imagegen, "ImageFont", Spy(imagegen.ImageFont, {"truetype"}))
    real_draw, drawn = imagegen.ImageDraw.Draw, []

    def draw(*a, **k):
        d = real_draw(*a, **k)
        drawn.append((a, k))
        orig_text = d.text
        d.text = lambda *ta, **tk: (calls.append(("text", ta, tk)), orig_text(*ta, **tk))[1]
        return d

    monkeypatch.setattr(imagegen, "ImageDraw", type("D", (), {"Draw": staticmethod(draw)}))
    monkeypatch.setattr(imagegen, "number", ["7"])
    monkeypatch.setattr(imagegen, "getRandomColor", iter([(1, 2, 3), (4, 5, 6)]).__next__)
    monkeypatch.setattr(imagegen, "getfont", lambda: "../class/fonts/2.ttf")
    monkeypatch.setattr(imagegen, "getlocation", lambda: (3, 4))
    imagegen.creat_number_img(1, str(out))
    new_call, font_call, text_call, rotate_call, save_call = calls
    assert new_call == ("new", (), {"mode": "RGB", "size": (64, 64), "color": (1, 2, 3)})
    assert font_call == ("truetype", ("../class/fonts/2.ttf",), {"size": 50})
    assert len(drawn) == 1 and len(drawn[0][0]) == 1 and drawn[0][1] == {}
    assert text_call[:2] == ("text", ((3, 4), "7", (4, 5, 6)))
    assert list(text_call[2]) == ["font"] and text_call[2]["font"].size == 50
    assert rotate_call == ("rotate", (0,), {})
    assert save_call == ("save", (str(out) + "/7/ 0.jpg",), {})


def test_rebinding_between_calls(out, capsys, monkeypatch):
    # number to alphabet: 25 folders of letters.
    with monkeypatch.context() as m:
        m.setattr(imagegen, "number", imagegen.alphabet)
        imagegen.creat_number_img(1, str(out))
    assert listing(out) == {c: [" 0.jpg"] for c in imagegen.alphabet}
    # fontsize equal to image_size: always at (0, 0).
    monkeypatch.setattr(imagegen, "fontsize", 64)
    assert {imagegen.getlocation() for _ in range(20)} == {(0, 0)}
    monkeypatch.setattr(imagegen, "fontsize", 65)
    with pytest.raises(ValueError):
        imagegen.getlocation()
    monkeypatch.setattr(imagegen, "fontsize", 50)
    used = []

    def my_font():
        used.append(1)
        return "../class/fonts/3.ttf"

    monkeypatch.setattr(imagegen, "getfont", my_font)
    monkeypatch.setattr(imagegen, "image_size", 80)
    (out.parent / "sized").mkdir()
    imagegen.creat_number_img(1, str(out.parent / "sized"))
    assert len(used) == 10
    with Image.open(out.parent / "sized" / "5" / " 0.jpg") as im:
        assert im.size == (80, 80)
    capsys.readouterr()


def test_failures(out, tmp_path, capsys, monkeypatch):
    cases = [
        (lambda: imagegen.creat_number_img("2", str(out)), TypeError),
        (lambda: imagegen.creat_number_img(1, 5), TypeError),
        (lambda: imagegen.creat_number_img(1, str(out / "missing")), FileNotFoundError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()
    assert os.listdir(out) == []
    # A file in the way of a folder.
    (out / "0").write_text("not a folder")
    with pytest.raises(NotADirectoryError):
        imagegen.creat_number_img(1, str(out))
    (out / "0").unlink()
    for name, value, error in [("font_type", [], ValueError), ("angle_type", [], ValueError),
                               ("fontsize", 70, ValueError), ("number", [1], TypeError)]:
        with monkeypatch.context() as m:
            m.setattr(imagegen, name, value)
            with pytest.raises(error):
                imagegen.creat_number_img(1, str(out))
    # Run from elsewhere, the fonts are not found: the first folder is made, nothing in it.
    shutil.rmtree(out)
    out.mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError):
        imagegen.creat_number_img(3, str(out))
    assert listing(out) == {"0": []}
    assert DONE not in capsys.readouterr().out


def test_folder_tested_before_every_picture(out, monkeypatch):
    seen = []

    class OsSpy:
        class path:
            @staticmethod
            def exists(p):
                seen.append(("exists", p))
                return os.path.exists(p)

        @staticmethod
        def mkdir(p):
            seen.append(("mkdir", p))
            os.mkdir(p)

    monkeypatch.setattr(imagegen, "os", OsSpy)
    monkeypatch.setattr(imagegen, "number", ["1", "2"])
    imagegen.creat_number_img(2, str(out))
    a, b = str(out) + "/1", str(out) + "/2"
    assert seen == [("exists", a), ("mkdir", a), ("exists", b), ("mkdir", b), ("exists", a), ("exists", b)]


def test_generated_digits_train_through_pic2csv(out, tmp_path, capsys):
    """The generator's folders are a picture data set that mlearn reads."""
    import control.mlearn as mlearn
    from reference import mlearn as plain

    random.seed(7)
    imagegen.creat_number_img(3, str(out))
    capsys.readouterr()
    mlearn.pic2csv(str(out), str(tmp_path / "digits"))
    plain.pic2csv(str(out), str(tmp_path / "plain"))
    assert (tmp_path / "digits.csv").read_bytes() == (tmp_path / "plain.csv").read_bytes()

    d = mlearn.Datasets()
    d.csv_read(str(tmp_path / "digits.csv"))
    features, labels = plain.csv_read(str(tmp_path / "digits.csv"))
    assert d.X.shape == (30, 4096) and d.X.dtype == np.int32
    assert np.array_equal(d.X, features) and np.array_equal(d.Y, labels)
    # Each class is the label of its folder's place in the listing.
    names = [n for n in os.listdir(out) if "." not in n]
    assert sorted(names) == DIGITS
    assert sorted(set(d.Y.tolist())) == list(range(10))
    # Dark digits on light backgrounds or the reverse: never a blank picture.
    assert all(row.min() < row.max() for row in d.X)
