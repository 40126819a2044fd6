"""Camera loop: read frames, mirror them, show them, until the source ends.

On the robot:  python3 camera_loop.py          (camera 0)
Off it:        python3 camera_loop.py clip.avi (any video file or image sequence)
"""
import sys

from control import imaging

source = sys.argv[1] if len(sys.argv) > 1 else 0
b = imaging.basicImg()
b.camera(source)
frames = 0
b.get_img()                 # prints a line when no frame came
while b.ret and frames < 300:
    frames += 1
    b.img_flip()            # a mirror, as a learner sees themselves
    b.show_image("camera")
    b.delay(1)              # windows draw only while delay waits
    b.get_img()
b.close_camera()
b.close_windows()
print("frames shown:", frames)
if frames == 0 and len(sys.argv) < 2:
    sys.exit("no camera 0 here; usage: python3 camera_loop.py [VIDEO]   (a video file or image sequence)")
