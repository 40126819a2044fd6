"""Fixtures and files shared by the perception tests. A pytest plugin
(tests/conftest.py registers it): the fixtures need no import. The modules
load in the fixtures, only where a test asks for them."""
import shutil

import pytest

CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


@pytest.fixture
def perception_root(tmp_path, monkeypatch):
    """perception's data root in a temporary folder: the face cascade as
    model/face_0.xml, the overlay folder camera_pos/, the face data set
    folder data/face_recognize/ (not made yet); move starts at 0."""
    from control import perception
    model = tmp_path / "model"
    pos = tmp_path / "camera_pos"
    model.mkdir()
    pos.mkdir()
    shutil.copy(CASCADE, model / "face_0.xml")
    monkeypatch.setattr(perception, "model_path", str(model) + "/")
    monkeypatch.setattr(perception, "d_path", str(pos) + "/")
    monkeypatch.setattr(perception, "dat_path", str(tmp_path / "data" / "face_recognize") + "/")
    monkeypatch.setattr(perception, "move", 0)
    return tmp_path


@pytest.fixture
def no_windows_left():
    """Closes every window the test left open."""
    import cv2
    yield
    cv2.destroyAllWindows()
    cv2.waitKey(1)


@pytest.fixture
def shown(monkeypatch):
    """Records every picture put into a window (the window still gets it)."""
    import cv2
    seen = []
    real = cv2.imshow

    def spy(name, pic):
        seen.append((name, pic))
        real(name, pic)

    monkeypatch.setattr(cv2, "imshow", spy)
    return seen
