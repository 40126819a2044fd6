"""Hand landmarks: always none found off the robot."""

from ._base import Solution


class Hands(Solution):
    _fields = ("multi_hand_landmarks", "multi_handedness")
