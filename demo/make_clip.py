"""Makes a short clip for the camera examples off the robot: a red ball
rolling across a dark picture, 30 frames. Works from any folder:

  python3 ~/control/demo/make_clip.py [PATH]     (default: clip.avi here)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo import make_video  # noqa: E402

path = sys.argv[1] if len(sys.argv) > 1 else "clip.avi"
make_video(path)
print("clip written:", os.path.abspath(path))
