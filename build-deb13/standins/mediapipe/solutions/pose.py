"""Body-pose landmarks: always none found off the robot."""

from ._base import Solution


class Pose(Solution):
    _fields = ("pose_landmarks",)
