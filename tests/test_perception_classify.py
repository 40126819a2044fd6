"""control.perception: the ONNX digit classifier and the hand and body-pose landmarks."""
import math
import types

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from control import perception
from support import flat

pytestmark = pytest.mark.usefixtures("no_windows_left")

MEAN = np.array([0.485, 0.456, 0.406])
STD = np.array([0.229, 0.224, 0.225])


def linear_net(path, weights, bias=None, out_shape=None):
    """Channel means (pooled) into one linear layer: scores = W @ means + B."""
    weights = np.asarray(weights, np.float32)
    n = weights.shape[0]
    bias = np.zeros(n, np.float32) if bias is None else np.asarray(bias, np.float32)
    nodes = [helper.make_node("GlobalAveragePool", ["x"], ["p"]),
             helper.make_node("Flatten", ["p"], ["f"], axis=1),
             helper.make_node("Gemm", ["f", "W", "B"], ["y" if out_shape is None else "s"], transB=1)]
    init = [numpy_helper.from_array(weights, "W"), numpy_helper.from_array(bias, "B")]
    if out_shape is not None:
        nodes.append(helper.make_node("Reshape", ["s", "S"], ["y"]))
        init.append(numpy_helper.from_array(np.array(out_shape, np.int64), "S"))
    graph = helper.make_graph(
        # A fixed declared size: OpenCV 4.10 cannot import the pooling chain with
        # symbolic height and width; it still runs on pictures of any size.
        nodes, "digits", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 32, 32])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape or [1, n])], init)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), str(path))


def softmax32(scores):
    s = np.asarray(scores, np.float32)
    e = np.exp(s - s.max())
    return e / e.sum()


def rows(*picks, n=10):
    """A weight matrix whose class k reads the channel picks[k] (or nothing)."""
    w = np.zeros((n, 3), np.float32)
    for k, ch in enumerate(picks):
        if ch is not None:
            w[k, ch] = 1
    return w


@pytest.fixture
def net(perception_root):
    """Writes a network under the model directory and loads it into a new Img."""

    def make(weights, bias=None, name="digits.onnx", out_shape=None):
        linear_net(perception_root / "model" / name, weights, bias, out_shape)
        img = perception.Img()
        img.model_(name)
        return img

    return make


# ---- model_ -------------------------------------------------------------------------------


def test_model_fields_and_names(perception_root):
    linear_net(perception_root / "model" / "qwf1007.proto", rows(0, 1, 2))
    img = perception.Img()
    img.model_()
    assert isinstance(img.model, cv2.dnn.Net)
    assert list(vars(img))[-4:] == ["model", "item", "pro", "m_data"]
    assert (img.item, img.pro, img.m_data) == ("qwf1007", 0, "none") and type(img.pro) is int
    for name, item in (("a", "a"), ("a.b.c", "a"), (".hidden", "")):
        linear_net(perception_root / "model" / name, rows(0))
        img.m_data, img.pro = "7", "old"
        img.model_(model_name=name)
        assert (img.item, img.pro, img.m_data) == (item, 0, "none")


def test_model_failures_keep_fields(perception_root):
    img = perception.Img()
    with pytest.raises(cv2.error):
        img.model_("missing.onnx")
    assert not any(hasattr(img, f) for f in ("model", "item", "pro", "m_data"))
    linear_net(perception_root / "model" / "a.onnx", rows(0))
    img.model_("a.onnx")
    img.pro, img.m_data = "p", "5"
    before = dict(vars(img))
    (perception_root / "model" / "junk.onnx").write_bytes(b"not a network")
    for name, error in (("missing.onnx", cv2.error), ("junk.onnx", cv2.error), (3, TypeError)):
        with pytest.raises(error):
            img.model_(name)
        assert all(vars(img)[k] is before[k] for k in ("model", "item", "pro", "m_data"))
    with pytest.raises(UnicodeEncodeError):
        img.model_("x\udc80.onnx")


# ---- onnx_detect_new -----------------------------------------------------------------------


def test_onnx_detect_new_uses_the_picture_as_given(net):
    img = net(rows(0, 1, 2, None, None, 0), bias=[0, 0, 0, 1, 0, 0, 0, 0, 0, 0])
    img.m_data = "4"
    pic = np.zeros((5, 7, 3), np.uint8)
    pic[..., 0] = 255  # blue, first in the picture's order
    pic[:2, :, 1] = 51
    img.onnx_detect_new(pic)
    means = [1.0, 51 * 2 / 5 / 255, 0.0]  # no resize, no conversion, only / 255
    expected = softmax32([means[0], means[1], means[2], 1, 0, means[0], 0, 0, 0, 0])
    assert img.pro.dtype == np.float32 and img.pro.shape == (10,)
    assert np.allclose(img.pro, expected, atol=1e-6) and img.m_data == "4"
    img.onnx_detect_new(img=pic.tolist())  # any array-like picture
    assert np.allclose(img.pro, expected, atol=1e-6)


def test_onnx_detect_new_failures(net):
    img = perception.Img()
    grey = np.zeros((4, 4), np.uint8)
    with pytest.raises(ValueError):
        img.onnx_detect_new(grey)  # fails at the axes, before the network
    with pytest.raises(AttributeError, match="model"):
        img.onnx_detect_new(np.zeros((4, 4, 3)))
    img = net(rows(0))
    with pytest.raises(ValueError):
        img.onnx_detect_new(grey)
    with pytest.raises(cv2.error):
        img.onnx_detect_new(np.zeros((4, 4, 4), np.uint8))  # four channels do not fit
    assert img.pro == 0 and img.m_data == "none"


# ---- model_recognize -------------------------------------------------------------------------


# The pictures handed to the classifier: not square, as a camera's are.
PICTURE = (40, 30)


def normalised_means(bgr):
    rgb = np.array(bgr[::-1], np.float64) / 255
    return (rgb - MEAN) / STD


def test_model_recognize_prepares_red_green_blue(net):
    # Class k reads channel k of the network's input: red, green, blue.
    img = net(rows(0, 1, 2))
    img.img_new = flat((0, 0, 255), PICTURE)
    img.model_recognize()
    r, g, b = normalised_means((0, 0, 255))
    expected = softmax32([r, g, b] + [0] * 7)
    # The network sums 112 x 112 values in 32 bits: close, not exact.
    assert img.pro.dtype == np.float32 and np.allclose(img.pro, expected, rtol=1e-3, atol=0)
    assert expected.max() > 0.5 and img.m_data == "0"
    img.img_new = flat((255, 0, 0), PICTURE)  # blue: class 2, just above 0.5
    img.model_recognize()
    expected = softmax32(list(normalised_means((255, 0, 0))) + [0] * 7)
    assert np.allclose(img.pro, expected, rtol=1e-3, atol=0)
    assert img.m_data == "2"


def test_model_recognize_resizes_a_real_colour_cut_out(net, shown):
    img = net(rows(0, None, None, 1, None, None, None, 2))
    frame = np.zeros((480, 640, 3), np.uint8)
    frame[100:200, 300:380] = (30, 40, 220)
    frame[150:200, 300:380] = (30, 200, 220)
    img.img = frame
    img.color_detect_init("red")
    img.setcolorvalue("warm", [0, 100, 100], [40, 255, 255])
    img.color_detect()
    assert img.img_new.shape == (100, 80, 3)
    img.model_recognize()
    rgb = cv2.cvtColor(cv2.resize(img.img_new, (112, 112)), cv2.COLOR_BGR2RGB) / 255
    r, g, b = ((rgb - MEAN) / STD).mean(axis=(0, 1))
    scores = [r, 0, 0, g, 0, 0, 0, b, 0, 0]
    assert np.allclose(img.pro, softmax32(scores), rtol=1e-3, atol=0)
    assert img.m_data == ("0" if softmax32(scores).max() > 0.5 else "none")


@pytest.mark.parametrize("weights, bias, out_shape, m_data", [
    # Ten equal scores: 0.1 each.
    (np.zeros((10, 3)), None, None, "none"),
    # Two classes tied at exactly 0.5.
    (np.zeros((2, 3)), None, None, "none"),
    # 1000 against 0: no overflow, class 3.
    (np.zeros((10, 3)), [0, 0, 0, 1000, 0, 0, 0, 0, 0, 0], None, "3"),
    # A class past the digits wins: no digit.
    (np.zeros((12, 3)), [0] * 11 + [9], None, "none"),
    # Output 1 x 2 x 5: normalised over all ten, the index counts over all.
    (np.zeros((10, 3)), [0, 0, 0, 0, 0, 0, 0, 6, 0, 0], (1, 2, 5), "7"),
])
def test_model_recognize_probability_rule(net, weights, bias, out_shape, m_data):
    img = net(weights, bias, out_shape=out_shape)
    img.img_new = flat((9, 99, 199), PICTURE)
    img.m_data = "3"
    img.model_recognize()
    scores = np.zeros(len(weights), np.float32) if bias is None else np.asarray(bias, np.float32)
    expected = softmax32(scores)
    if out_shape is not None:
        expected = expected.reshape(out_shape[1:])
    assert img.pro.shape == expected.shape and np.allclose(img.pro, expected, atol=1e-6)
    assert np.isfinite(img.pro).all() and abs(float(img.pro.sum()) - 1) < 1e-6
    assert img.m_data == m_data


def test_model_recognize_reads_globals_and_fails_cleanly(net, monkeypatch):
    img = perception.Img()
    with pytest.raises(AttributeError, match="img_new"):
        img.model_recognize()
    img.img_new = flat((0, 0, 255), PICTURE)
    with pytest.raises(AttributeError, match="model"):
        img.model_recognize()
    img = net(rows(0, 1, 2))
    img.img_new = flat((0, 0, 255), PICTURE)
    monkeypatch.setattr(perception, "items_num", {0: "zero"})
    img.model_recognize()
    assert img.m_data == "zero"
    img.img_new = np.zeros((0, 0, 3), np.uint8)  # nothing to resize
    with pytest.raises(cv2.error):
        img.model_recognize()
    assert img.m_data == "zero"


# ---- landmarks --------------------------------------------------------------------------------


class Mark:
    def __init__(self, x, y, present=True):
        self.x, self.y, self.present = x, y, present

    def __bool__(self):
        return self.present


def landmarks(n, at):
    """n landmarks at (0.1, 0.1), except those given in at {index: (x, y) or Mark}."""
    out = [Mark(0.1, 0.1) for _ in range(n)]
    for i, v in at.items():
        out[i] = v if isinstance(v, Mark) else Mark(*v)
    return out


class Solution:
    """A landmark solution double: records its pictures, answers a fixed result."""

    def __init__(self, **result):
        self.result = types.SimpleNamespace(**result)
        self.seen = []

    def process(self, image):
        self.seen.append(image)
        return self.result


def hands(*hand_points):
    found = [types.SimpleNamespace(landmark=landmarks(21, p)) for p in hand_points]
    return Solution(multi_hand_landmarks=found or None)


def pose(points=None, n=33):
    found = None if points is None else types.SimpleNamespace(landmark=landmarks(n, points))
    return Solution(pose_landmarks=found)


def frame():
    f = np.zeros((480, 640, 3), np.uint8)
    f[:, :, 0] = np.arange(640) % 256
    return f


def spots(pic, *centres):
    out = pic.copy()
    for c in centres:
        cv2.circle(out, c, 10, (0, 225, 0), cv2.FILLED)
    return out


@pytest.fixture
def person(perception_root):
    img = perception.Img()
    img.img = frame()
    return img


def test_finger_distance_spots_and_result(person):
    before = person.img.copy()
    person.hands = hands({4: (0.25, 0.5), 8: (0.50390625, 0.75)})
    d = person.finger_distance()
    assert type(d) is float and d == math.hypot(322 - 160, 360 - 240)
    assert np.array_equal(person.img, spots(before, (160, 240), (322, 360)))
    seen = person.hands.seen[0]
    assert seen is not person.img and np.array_equal(seen, cv2.cvtColor(before, cv2.COLOR_BGR2RGB))


def test_finger_distance_names_and_hands(person):
    before = person.img.copy()
    person.hands = hands({20: (0.5, 0.5), 4: (0.5, 0.25)})
    assert person.finger_distance("little finger", tip2="thumb_tip") == 120.0
    person.img = before.copy()
    for bad in (("little_finger", "thumb_tip"), ("thumb_tip", "Thumb_tip")):
        with pytest.raises(KeyError, match=bad[0] if bad[0] != "thumb_tip" else bad[1]):
            person.finger_distance(*bad)
        assert np.array_equal(person.img, before)
    assert person.finger_distance("ring_finger", "ring_finger") == 0.0
    assert np.array_equal(person.img, spots(before, (64, 48)))
    # Two hands: both marked, the last one measured.
    person.img = before.copy()
    person.hands = hands({4: (0.0, 0.0), 8: (0.5, 0.0)}, {4: (0.25, 0.5), 12: (0.25, 0.25)})
    assert person.finger_distance("thumb_tip", "middle_finger") == 120.0
    assert np.array_equal(person.img, spots(before, (0, 0), (64, 48), (160, 240), (160, 120)))


def test_finger_distance_without_hands_and_errors(person):
    before = person.img.copy()
    person.hands = hands()
    assert person.finger_distance("no", "such") is False
    assert np.array_equal(person.img, before)
    person.hands = Solution(multi_hand_landmarks=[types.SimpleNamespace(landmark=landmarks(6, {4: (0.5, 0.5)}))])
    with pytest.raises(IndexError):
        person.finger_distance()  # tip 8 missing from this hand
    person.img = None
    with pytest.raises(cv2.error):
        person.finger_distance()


def test_body_part_x_and_y(person):
    before = person.img.copy()
    person.pose = pose({15: (0.25, 0.5), 27: (0.50390625, 0.5), 11: (0.75, 0.125)})
    person.img.flags.writeable = False
    assert person.body_part_y("left_ankle") == 240.0
    assert not person.img.flags.writeable  # left alone
    x = person.body_part_x()
    assert type(x) is float and x == 160.0 and person.img.flags.writeable
    assert person.body_part_x(part="left_ankle") == 322.5
    assert person.body_part_x("left_shoulder") == 480.0
    assert np.array_equal(person.img, spots(before, (322, 240), (160, 240), (322, 240), (480, 60)))
    assert all(seen is person.img for seen in person.pose.seen)  # the frame itself, unconverted
    for call in (lambda: person.body_part_y("left_shoulder"), lambda: person.body_part_x("nose")):
        with pytest.raises(KeyError):
            call()


def test_body_part_distance(person):
    before = person.img.copy()
    person.pose = pose({15: (0.25, 0.5), 16: (0.75, 0.25)})
    person.distance = 7
    person.img.flags.writeable = False
    d = person.body_part_distance()
    assert type(d) is float and d == -320.0 and person.distance == 7
    assert not person.img.flags.writeable
    assert np.array_equal(person.img, spots(before, (160, 240), (480, 120)))
    assert person.body_part_distance(part1="right_wrist", part2="left_wrist") == 320.0
    assert person.body_part_distance("left_wrist", "left_wrist") == 0.0
    with pytest.raises(KeyError, match="left_shoulder"):
        person.body_part_distance("left_shoulder")


def test_body_methods_without_body_or_with_hidden_landmark(person):
    before = person.img.copy()
    person.pose = pose(None)
    person.img.flags.writeable = False
    for call in (person.body_part_x, person.body_part_y, person.body_part_distance):
        assert call("no_such_part") is None
    # Without a body, body_part_x does not touch the flags either.
    assert np.array_equal(person.img, before) and not person.img.flags.writeable
    person.img.flags.writeable = True
    person.pose = pose({15: Mark(0.5, 0.5, present=False), 16: (0.5, 0.5)})
    for call in (lambda: person.body_part_x(), lambda: person.body_part_y(),
                 lambda: person.body_part_distance(), lambda: person.body_part_distance("right_wrist", "left_wrist")):
        with pytest.raises(UnboundLocalError, match="x1"):
            call()
    assert np.array_equal(person.img, before)
    person.img = before[..., 0]
    with pytest.raises(ValueError):
        person.body_part_x()


def test_finger_and_body_init_renew_solutions(perception_root, monkeypatch):
    img = perception.Img()
    first_hands, first_pose = img.hands, img.pose
    img.finger_init()
    img.body_init()
    assert img.hands is not first_hands and img.pose is not first_pose
    assert img.mp_hands is perception.mp.solutions.hands and img.mp_pose is perception.mp.solutions.pose
    fake = types.SimpleNamespace(solutions=types.SimpleNamespace(
        hands=types.SimpleNamespace(Hands=lambda: "new hands"),
        pose=types.SimpleNamespace(Pose=lambda: "new pose")))
    monkeypatch.setattr(perception, "mp", fake)
    img.finger_init()
    img.body_init()
    assert (img.hands, img.pose, img.mp_hands) == ("new hands", "new pose", fake.solutions.hands)
