"""Face detection: find the faces in a picture and mark them.

python3 face_detect.py PICTURE [DATA_ROOT]   (DATA_ROOT default /home/pi/class/)

The detector is a Haar cascade: a trained table of light/dark patterns that
OpenCV slides over the picture. Debian's opencv-data ships it; it must sit
in the data root's model/ folder as face_0.xml, so this script puts it there.
"""
import os
import shutil
import sys

from control import perception

if len(sys.argv) < 2:
    sys.exit("usage: python3 face_detect.py PICTURE [DATA_ROOT]   (DATA_ROOT default /home/pi/class/)")
picture = sys.argv[1]
root = sys.argv[2] if len(sys.argv) > 2 else "/home/pi/class/"
perception.model_path = os.path.join(root, "model", "")
cascade = perception.model_path + "face_0.xml"
if not os.path.exists(cascade):
    os.makedirs(perception.model_path, exist_ok=True)
    shutil.copy("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml", cascade)

img = perception.Img()      # loads model/face_0.xml
img.get_frame(picture)      # a picture as the current frame; img.camera(0) on the robot
img.face_detect_init("face_0")
img.face_detect()           # marks the faces in the window "face detect result"
img.delay(1)
print("faces:", img.color_data)
img.close_windows()
