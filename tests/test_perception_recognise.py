"""control.perception: face data set, sample capture, LBPH training and recognition."""
import _thread
import functools
import itertools
import operator
import os
import shutil

import cv2
import numpy as np
import pytest

from control import perception
from perception_support import ASTRONAUT, CASCADE

pytestmark = pytest.mark.usefixtures("no_windows_left")


class Detector:
    """Stands in for the cascade: boxes by the picture's top-left value, or fixed."""

    def __init__(self, *boxes, table=None):
        self.boxes = np.array(boxes, dtype=np.int32).reshape(-1, 4)
        self.table = table
        self.calls = []

    def detectMultiScale(self, grey, *args, **kwargs):
        self.calls.append((grey.copy(), args, kwargs))
        if self.table is not None:
            return self.table.get(int(grey[0, 0]), ())
        return self.boxes


class Recognizer:
    """Stands in for LBPH: answers in turn, remembers the crops it was given."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.crops = []

    def predict(self, crop):
        self.crops.append(crop.copy())
        return self.answers.pop(0)


def grey_picture(value, size=(60, 80), pattern=0):
    """R = G = B, so Pillow's grey and OpenCV's grey agree exactly."""
    g = np.full(size, value, np.uint8)
    g[20:40, 20:50] = (np.arange(600).reshape(20, 30) * (pattern + 3)) % 251
    g[0, 0] = value
    return cv2.merge([g, g, g])


def write_png(path, pic):
    # Lossless bytes under a .jpg name: the readers go by content.
    ok, data = cv2.imencode(".png", pic)
    assert ok
    data.tofile(str(path))


def make_set(perception_root, layout):
    """layout: {folder: {file name: picture or None (any text bytes)}}."""
    base = perception_root / "data" / "face_recognize"
    base.mkdir(parents=True, exist_ok=True)
    for folder, files in layout.items():
        (base / folder).mkdir()
        for name, pic in files.items():
            if pic is None:
                (base / folder / name).write_text("x")
            else:
                write_png(base / folder / name, pic)
    return base


def expected_reading(base, boxes_by_value):
    """names and the pictures' grey arrays in the reader's order (no sorting)."""
    names, pics = [], []
    for entry in os.listdir(str(base)):
        folder = str(base) + "/" + entry + "/"
        if not os.path.isdir(folder):
            continue
        for f in os.listdir(folder):
            parts = f.split(".")
            if len(parts) > 1 and parts[1] == "jpg":
                names.append(entry)
                pics.append(cv2.imread(os.path.join(folder, f), cv2.IMREAD_GRAYSCALE))
    return names, pics


# ---- change_ID ----------------------------------------------------------------------------


def test_change_id_paths_and_folder(perception_root, capture):
    img = perception.Img()
    img.change_ID("tom")
    dat, model = perception.dat_path, perception.model_path
    assert (img.ID, img.data_path, img.save_model_name) == ("tom", dat + "tom/", model + "tom.yml")
    assert os.path.isdir(dat + "tom") and img.model_ID == ""
    assert capture() == ["未找到该文件夹。开始创建文件夹"]
    img.change_ID("tom")
    assert capture() == []
    # The path globals are read at each call.
    other = str(perception_root / "other") + "/"
    perception.dat_path = other
    perception.model_path = "/m/"
    img.change_ID(ID="ann")
    assert (img.data_path, img.save_model_name) == (other + "ann/", "/m/ann.yml")
    with pytest.raises(TypeError):
        img.change_ID(7)
    assert (img.ID, img.data_path, img.save_model_name) == (7, other + "ann/", "/m/ann.yml")


# ---- get_info ---------------------------------------------------------------------------------


def test_get_info_labels_follow_reading_order(perception_root, capture):
    pics = {v: grey_picture(v, pattern=v) for v in (10, 20, 30, 40, 50)}
    base = make_set(perception_root, {
        "a": {"a_0.jpg": pics[10], "a_1.jpg": pics[20], "a.jpg.bak": pics[50],
              "a_0.JPG": pics[10], "a_2.jpeg": pics[10], "a.b.jpg": pics[10], "a.png": pics[10],
              "nodot": None},
        "b": {"b_0.jpg": pics[30], "b_1.jpg": pics[40]},
        "empty": {},
    })
    (base / "readme.txt").write_text("not a face folder")
    (base / "README").write_text("nor this")
    # Two faces in 10, one in 20 and 50, none in 30, one in 40.
    table = {10: [(1, 2, 20, 10), (20, 20, 30, 20)], 20: [(20, 20, 30, 20)],
             40: [(5, 5, 10, 10)], 50: [(0, 0, 5, 5)]}
    img = perception.Img()
    img.face_detector = Detector(table=table)
    assert img.get_info() is True
    assert capture() == ["成功读取标签"]
    names, greys = expected_reading(base, table)
    assert img.names == names and sorted(names) == ["a", "a", "a", "b", "b"]
    assert img.data_ == perception.dat_path
    ids, crops = [], []
    for k, g in enumerate(greys):
        for x, y, w, h in table.get(int(g[0, 0]), ()):
            ids.append(k)
            crops.append(g[y:y + h, x:x + w])
    assert img.ids == ids and all(type(i) is int for i in img.ids)
    assert len(img.faces) == len(crops)
    assert all(np.array_equal(a, b) and a.dtype == np.uint8 for a, b in zip(img.faces, crops))
    # The picture alone, the library's defaults.
    assert [(args, kwargs) for _, args, kwargs in img.face_detector.calls] == [((), {})] * 5
    assert [int(g[0, 0]) for g, _, _ in img.face_detector.calls] == [int(g[0, 0]) for g in greys]
    # 30 found no face: its label is nowhere, its name is still there.
    k30 = [int(g[0, 0]) for g in greys].index(30)
    assert k30 not in img.ids and img.names[k30] == "b"


def test_get_info_missing_root_and_unreadable_picture(perception_root, capture):
    img = perception.Img()
    img.face_detector = Detector((0, 0, 5, 5))
    img.faces, img.ids = "kept", "kept too"
    assert img.get_info() is False
    assert capture() == ["请检查数据集是否在路径内"]
    assert (img.names, img.data_, img.faces, img.ids) == ([], perception.dat_path, "kept", "kept too")
    assert img.train() is False and img.predict_init() is False and img.predict_init("x") is False
    assert capture() == ["请检查数据集是否在路径内"] * 3
    make_set(perception_root, {"a": {"a_0.jpg": None}})
    import PIL
    with pytest.raises(PIL.UnidentifiedImageError):
        img.get_info()
    assert img.names == ["a"] and img.faces == "kept" and capture() == []


def test_get_info_without_cascade_fails(perception_root):
    make_set(perception_root, {"a": {"a_0.jpg": grey_picture(10)}})
    perception.model_path = str(perception_root / "nowhere") + "/"
    with pytest.raises(cv2.error):
        perception.Img().get_info()


# ---- train and predict_init -----------------------------------------------------------------


def test_train_saves_model_with_int32_labels(perception_root, capture):
    make_set(perception_root, {"a": {"a_0.jpg": grey_picture(10, pattern=1)},
                    "b": {"b_0.jpg": grey_picture(20, pattern=2)}})
    img = perception.Img()
    img.face_detector = Detector((20, 20, 30, 20))
    seen = {}

    class Spy:
        def train(self, faces, labels):
            seen["faces"], seen["labels"] = faces, labels

        def write(self, path):
            seen["path"] = path
            assert capture() == ["成功读取标签"]  # nothing printed before the write

    img.recognizer = Spy()
    img.change_ID("tom")
    capture()
    assert img.train() is None
    labels = seen["labels"]
    assert isinstance(labels, np.ndarray) and labels.dtype == np.int32 and labels.shape == (2,)
    assert list(labels) == [0, 1] and seen["faces"] is img.faces and seen["path"] == img.save_model_name
    assert capture() == ["('训练完毕，模型已保存到：', %r, '模型名称为：', 'tom')" % img.save_model_name]


def test_train_then_predict_init_round_trip(perception_root, capture, shown):
    pics = [grey_picture(10, pattern=1), grey_picture(20, pattern=2), grey_picture(30, pattern=5)]
    make_set(perception_root, {"a": {"a_0.jpg": pics[0]}, "b": {"b_0.jpg": pics[1], "b_1.jpg": pics[2]}})
    box = (20, 20, 30, 20)
    img = perception.Img()
    img.face_detector = Detector(box)
    img.change_ID("tom")
    img.train()
    assert os.path.isfile(img.save_model_name)
    capture()

    fresh = perception.Img()
    fresh.face_detector = Detector(box)
    # Without change_ID and without a name there is no file to test.
    with pytest.raises(TypeError):
        fresh.predict_init()
    assert fresh.predict_init("nope") is None
    assert capture()[-1] == "('未找到模型文件：', %r)" % (perception.model_path + "nope.yml")
    assert fresh.recognizer.empty()
    assert fresh.predict_init("tom") is None
    assert capture() == ["成功读取标签"] and not fresh.recognizer.empty()
    # A training picture itself: its crop matches exactly.
    for k, name in enumerate(fresh.names):
        frame = cv2.imread(str(perception_root / "data" / "face_recognize" / name / os.listdir(
            str(perception_root / "data" / "face_recognize" / name))[0]))
        label, conf = fresh.recognizer.predict(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)[20:40, 20:50])
        assert conf == 0.0 and fresh.names[label] == name

    # predict_init with the current ID's model; a missing one leaves the recogniser.
    other = perception.Img()
    other.face_detector = Detector(box)
    other.change_ID("ann")
    capture()
    assert other.predict_init() is None
    assert capture() == ["成功读取标签", "('未找到模型文件：', %r)" % other.save_model_name]
    assert other.recognizer.empty()
    other.change_ID("tom")
    other.predict_init()
    assert not other.recognizer.empty()


def test_train_failures_reach_the_caller(perception_root, capture):
    make_set(perception_root, {"a": {"a_0.jpg": grey_picture(10)}})
    img = perception.Img()
    img.face_detector = Detector()
    img.change_ID("tom")
    with pytest.raises(cv2.error):
        img.train()  # no face in the data set
    img.face_detector = Detector((20, 20, 30, 20))
    perception.model_path = str(perception_root / "no_model_dir") + "/"
    img.change_ID("tom")
    capture()
    with pytest.raises(cv2.error):
        img.train()
    assert capture() == ["成功读取标签"] and not img.recognizer.empty()
    (perception_root / "no_model_dir").mkdir()
    (perception_root / "no_model_dir" / "bad.yml").write_text("not a model")
    with pytest.raises(cv2.error):
        img.predict_init("bad")


# ---- predict ------------------------------------------------------------------------------------


def recogniser(perception_root, boxes, answers, names=("tom", "ann"), frame=None):
    img = perception.Img()
    img.img = frame if frame is not None else np.full((240, 320, 3), 90, np.uint8)
    img.img[100:140, 100:160] = (10, 200, 60)
    img.face_detector = Detector(*boxes)
    img.recognizer = Recognizer(*answers)
    img.names = list(names)
    return img


def marked(frame, box, text=None):
    x, y, w, h = box
    cv2.rectangle(frame, (x, y), (x + w, y + h), (0, 0, 255), 2)
    cv2.circle(frame, (x + w // 2, y + h // 2), w // 2, (0, 255, 0), 1)
    if text is not None:
        cv2.putText(frame, text, (x + 10, y - 10), cv2.FONT_HERSHEY_SIMPLEX, 0.75, (0, 255, 0), 1)
    return frame


def test_predict_marks_names_and_threshold(perception_root, capture, shown):
    boxes = [(30, 40, 120, 110), (160, 5, 101, 130), (150, 100, 100, 100)]
    img = recogniser(perception_root, boxes, [(1, 80.0), (0, 80.5), (0, 12.25)])
    frame = img.img
    before = frame.copy()
    assert img.predict() is None
    grey = cv2.cvtColor(before, cv2.COLOR_BGR2GRAY)
    g, args, kwargs = img.face_detector.calls[0]
    assert np.array_equal(g, grey) and kwargs == {}
    assert args == (1.1, 5, cv2.CASCADE_SCALE_IMAGE, (100, 100), (300, 300))
    for crop, (x, y, w, h) in zip(img.recognizer.crops, boxes):
        assert np.array_equal(crop, grey[y:y + h, x:x + w])  # no mark reaches a crop
    expected = before.copy()
    for box, text in zip(boxes, ["ann", "unkonw", "tom"]):
        marked(expected, box, text)
    assert img.img is frame and np.array_equal(frame, expected)
    assert img.face_name == "tom"
    assert capture() == ["('名字', 'ann', '置信值：', 80.0)", "('名字', 'tom', '置信值：', 80.5)",
                         "('名字', 'tom', '置信值：', 12.25)"]
    assert [(n, p is frame) for n, p in shown] == [("face recognize result", True)]


def test_predict_no_face_and_label_edge_cases(perception_root, capture, shown):
    img = recogniser(perception_root, [], [])
    before = img.img.copy()
    img.predict()
    assert np.array_equal(img.img, before) and capture() == [] and img.face_name == "none"
    assert len(shown) == 1

    # A stranger's negative label: named "unkonw" even when close.
    box = (30, 40, 120, 110)
    img = recogniser(perception_root, [box], [(-1, 3.0)], names=("tom", "ann"))
    expected = marked(img.img.copy(), box, "unkonw")
    img.predict()
    assert capture() == ["('名字', 'unkonw', '置信值：', 3.0)"]
    assert np.array_equal(img.img, expected) and img.face_name == "none"

    # A label past the end of names: IndexError, no window for this call.
    img = recogniser(perception_root, [box], [(2, 3.0)])
    with pytest.raises(IndexError):
        img.predict()
    assert capture() == [] and len(shown) == 2

    # Before any get_info there are no names.
    img = recogniser(perception_root, [box], [(0, 3.0)])
    del img.names
    with pytest.raises(AttributeError, match="names"):
        img.predict()


class Score(float):
    """A confidence whose comparison fails with the given error."""

    error = ValueError

    def __gt__(self, other):
        raise self.error("no comparison")


class Interrupting(Score):
    error = KeyboardInterrupt


def test_predict_label_guard(perception_root, capture, shown):
    boxes = [(30, 40, 120, 110), (150, 100, 100, 100)]
    img = recogniser(perception_root, boxes, [(0, Score(1.0)), (1, 2.0)])
    expected = img.img.copy()
    marked(expected, boxes[0])
    marked(expected, boxes[1], "ann")
    img.predict()
    # The first face keeps its marks but gets no text; the second goes on.
    assert np.array_equal(img.img, expected) and img.face_name == "ann"
    assert capture() == ["('名字', 'tom', '置信值：', 1.0)", "('名字', 'ann', '置信值：', 2.0)"]
    img = recogniser(perception_root, boxes[:1], [(0, Interrupting(1.0))])
    with pytest.raises(KeyboardInterrupt):
        img.predict()
    assert len(shown) == 1


def test_predict_opencv_errors_are_reported(perception_root, capture, shown):
    img = recogniser(perception_root, [], [])
    img.img = None
    assert img.predict() is None
    assert capture() == ["请到官网进行反馈"] and shown == []
    # An untrained recogniser fails once a face is found: marks stay, no window.
    box = (30, 40, 120, 110)
    img = recogniser(perception_root, [box], [])
    img.recognizer = cv2.face.LBPHFaceRecognizer_create()
    expected = marked(img.img.copy(), box)
    img.predict()
    assert capture() == ["请到官网进行反馈"] and shown == []
    assert np.array_equal(img.img, expected)
    # A detector without a cascade.
    perception.model_path = str(perception_root / "nowhere") + "/"
    img = perception.Img()
    img.img = expected
    img.predict()
    assert capture() == ["请到官网进行反馈"]
    with pytest.raises(TypeError):
        img.predict(1)


# ---- get_data ------------------------------------------------------------------------------------


@pytest.fixture
def waits(monkeypatch):
    seen = []
    real = cv2.waitKey

    def spy(ms):
        seen.append(ms)
        return real(1)

    monkeypatch.setattr(cv2, "waitKey", spy)
    return seen


def test_get_data_writes_frames_then_skips_failed_reads(perception_root, image_sequence, capture, shown,
                                                         waits, monkeypatch):
    pattern, frames = image_sequence(3)
    closed = []
    real_destroy = cv2.destroyAllWindows
    monkeypatch.setattr(cv2, "destroyAllWindows", lambda: closed.append(1) or real_destroy())
    img = perception.Img()
    img.camera(pattern)
    img.change_ID("tom")
    capture()
    assert img.get_data(5, 7) is None
    folder = perception_root / "data" / "face_recognize" / "tom"
    assert sorted(os.listdir(str(folder))) == ["tom_0.jpg", "tom_1.jpg", "tom_2.jpg"]
    for i, f in enumerate(frames):
        saved = cv2.imread(str(folder / ("tom_%d.jpg" % i)))
        assert saved.shape == f.shape and np.abs(saved.astype(int) - f).mean() < 3
    assert capture() == ["未检测到摄像头，请注意摄像头是否接触不良或者未设置允许摄像头"] * 2
    # Every attempt is shown (the last frame again after a failed read) and waited for.
    assert [n for n, _ in shown] == ["img"] * 5 and waits == [7] * 5
    assert np.array_equal(shown[-1][1], frames[2]) and closed == [1]


def test_get_data_numbers_follow_attempts(perception_root, image_sequence, capture, shown):
    # A read that fails between two good ones: its number is left out.
    _, frames = image_sequence(2)
    reads = iter([(True, frames[0]), (False, None), (True, frames[1])])

    class Cam:
        def read(self):
            return next(reads)

    img = perception.Img()
    img.cam = Cam()
    img.change_ID("tom")
    img.get_data(3)
    folder = perception.dat_path + "tom/"
    assert sorted(os.listdir(folder)) == ["tom_0.jpg", "tom_2.jpg"]
    assert np.abs(cv2.imread(folder + "tom_2.jpg").astype(int) - frames[1]).mean() < 3


@pytest.mark.parametrize("pic_num, count", [(2.5, 3), (0, 0), (-1, 0)])
def test_get_data_counts(perception_root, image_sequence, pic_num, count, shown, waits):
    pattern, _ = image_sequence(4)
    img = perception.Img()
    img.camera(pattern)
    img.change_ID("ann")
    img.get_data(pic_num=pic_num, time=1)
    names = sorted(os.listdir(perception.dat_path + "ann"))
    assert names == ["ann_%d.jpg" % i for i in range(count)] and len(shown) == count


def test_get_data_failures(perception_root, image_sequence, capture, shown):
    pattern, _ = image_sequence(2)
    img = perception.Img()
    img.camera(pattern)
    # No change_ID: the frame is shown, then the name fails.
    with pytest.raises(TypeError):
        img.get_data(3)
    assert len(shown) == 1
    with pytest.raises(TypeError):
        img.get_data("3")
    assert len(shown) == 1
    # No frame ever: the show fails first.
    img = perception.Img()
    img.camera(str(perception_root / "none_%03d.png"))
    img.change_ID("tom")
    with pytest.raises(cv2.error):
        img.get_data(2)
    assert os.listdir(perception.dat_path + "tom") == []
    # Camera never opened.
    with pytest.raises(AttributeError):
        perception.Img().get_data(1)


def test_get_data_reports_failed_writes(perception_root, image_sequence, capture, shown):
    pattern, _ = image_sequence(2)
    img = perception.Img()
    img.camera(pattern)
    img.change_ID("tom")
    os.rmdir(perception.dat_path + "tom")
    capture()
    img.get_data(2)
    assert capture() == ["('图片保存失败：', %r)" % (img.data_path + "tom_%d.jpg" % i) for i in range(2)]


def test_get_data_interrupts(perception_root, image_sequence, monkeypatch, shown):
    pattern, frames = image_sequence(3)
    img = perception.Img()
    img.change_ID("tom")
    # An interrupt during the key wait is swallowed by delay: the capture goes on.
    img.camera(pattern)
    monkeypatch.setattr(cv2, "waitKey", _thread.interrupt_main)
    img.get_data(3, 2)  # waitKey(2) raises SIGINT
    assert len(os.listdir(img.data_path)) == 3
    monkeypatch.undo()
    # One that arrives while a frame is read ends it before the next delay.
    # The read runs no Python code after raising the signal.
    trip = map(_thread.interrupt_main, itertools.repeat(2))
    frames_out = map(operator.itemgetter(0), zip(itertools.repeat((True, frames[0])), trip))

    class Cam:
        read = staticmethod(functools.partial(next, frames_out))

    img.cam = Cam()
    shutil.rmtree(img.data_path)
    os.mkdir(img.data_path)
    shown.clear()
    with pytest.raises(KeyboardInterrupt):
        img.get_data(3)
    assert os.listdir(img.data_path) == [] and shown == []


# ---- texts for OpenCV ---------------------------------------------------------------------


def test_unencodable_names_raise_instead_of_crashing(perception_root, image_sequence):
    bad = "x\udc80y"
    img = perception.Img()
    with pytest.raises(UnicodeEncodeError):
        img.face_detect_init(bad)
    # The overlay's reading fails inside its guard like a missing picture.
    img.img = np.zeros((50, 50, 3), np.uint8)
    img.cascade = Detector((10, 10, 20, 20))
    img.face_cap(bad)
    assert perception.move == 10
    pattern, _ = image_sequence(1)
    img.camera(pattern)
    img.change_ID(bad)
    assert os.path.isdir(img.data_path)
    with pytest.raises(UnicodeEncodeError):
        img.get_data(1)
    make_set(perception_root, {"a": {"a_0.jpg": grey_picture(10)}})
    img.face_detector = Detector((20, 20, 30, 20))
    with pytest.raises(UnicodeEncodeError):
        img.train()
    open(perception.model_path + bad + ".yml", "w").close()
    with pytest.raises(UnicodeEncodeError):
        img.predict_init(bad)
    perception.model_path = perception.model_path + bad + "/"
    with pytest.raises(UnicodeEncodeError):
        perception.Img()


# ---- real faces end to end -----------------------------------------------------------------


def test_real_face_round_trip(perception_root, tmp_path, capture, shown):
    photo = cv2.imread(ASTRONAUT)
    frame = np.zeros((480, 640, 3), np.uint8)
    frame[:, 64:576] = photo[:480]
    video = str(tmp_path / "cam.avi")
    out = cv2.VideoWriter(video, cv2.VideoWriter_fourcc(*"MJPG"), 10, (640, 480))
    for _ in range(3):
        out.write(frame)
    out.release()

    img = perception.Img()
    img.camera(video)
    img.change_ID("astronaut")
    img.get_data(3)
    img.train()
    assert os.path.isfile(perception.model_path + "astronaut.yml")
    img.close_camera()
    capture()

    later = perception.Img()
    later.change_ID("astronaut")
    assert later.predict_init() is None
    later.get_frame(perception.dat_path + "astronaut/astronaut_1.jpg")
    sample = later.img.copy()
    later.predict()
    lines = capture()
    assert lines[0] == "成功读取标签" and len(lines) == 2
    name, conf = eval(lines[1])[1::2]
    assert name == "astronaut" and conf < 80 and later.face_name == "astronaut"
    found = cv2.CascadeClassifier(CASCADE).detectMultiScale(
        cv2.cvtColor(sample, cv2.COLOR_BGR2GRAY), 1.1, 5, cv2.CASCADE_SCALE_IMAGE, (100, 100), (300, 300))
    assert len(found) == 1
    x, y, w, h = found[0]
    assert 200 < x < 280 and 30 < y < 90  # the face in the photo
    assert tuple(later.img[y, x + 5]) == (0, 0, 255)  # the box's top edge
    assert tuple(later.img[y + h - 5, x + w]) == (0, 0, 255)  # and its right edge
