"""Off-robot stand-in for the small part of imutils the package uses."""


def grab_contours(found):
    """The contour list out of what cv2.findContours returned.

    OpenCV 2 and 4 return (contours, hierarchy); OpenCV 3 returns
    (image, contours, hierarchy).
    """
    if len(found) == 2:
        return found[0]
    if len(found) == 3:
        return found[1]
    raise ValueError("findContours result should hold 2 or 3 items, got %d" % len(found))
