"""Landmark drawing: there are never landmarks to draw off the robot."""


def draw_landmarks(image, landmark_list, *args, **kwargs):
    return None
