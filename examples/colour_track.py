"""Colour tracking: follow a red object through the frames of a camera.

On the robot:  python3 colour_track.py          (camera 0)
Off it:        python3 colour_track.py clip.avi
"""
import sys

from control import perception

source = sys.argv[1] if len(sys.argv) > 1 else 0
img = perception.Img()
img.camera(source)
img.color_detect_init("red")   # one of the ten colours of the module's table
for i in range(20):
    img.get_img()
    if not img.ret:
        if i == 0 and len(sys.argv) < 2:
            sys.exit("no camera 0 here; usage: python3 colour_track.py [VIDEO]   (a video file or image sequence)")
        break
    img.color_detect()         # centre in img.midle, distance to (250, 250) in img.distance
    print("frame", i, img.color_data, "centre:", img.midle)
    img.delay(1)
img.close_camera()
img.close_windows()
