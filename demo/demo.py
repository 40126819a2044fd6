"""A short tour of the package off the robot: no display, no devices.

A generated video stands in for the camera and a temporary folder for the
data root.
"""
import os
import shutil
import tempfile

# Windows go to an off-screen surface when there is no display.
if not os.environ.get("DISPLAY"):
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    os.environ.setdefault("QT_LOGGING_RULES", "default.warning=false")

import cv2
import numpy as np

from control import imaging


def make_video(path, frames=30):
    out = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 25, (640, 480))
    for i in range(frames):
        img = np.full((480, 640, 3), 40, np.uint8)
        cv2.circle(img, (100 + i * 15, 240), 40, (0, 0, 255), -1)
        out.write(img)
    out.release()


def camera_tour(root, video):
    print("== imaging: camera, current frame, pictures")
    imaging.picture_path = os.path.join(root, "picture") + "/"
    imaging.new_file(imaging.picture_path)
    b = imaging.basicImg()
    b.camera(video)
    # Read to the end of the video; the last read reports the missing frame.
    frames = 0
    b.get_img()
    while b.ret:
        frames += 1
        b.get_img()
    print("frames read:", frames)
    b.img_flip()
    b.resize((320, 240))
    b.write_image("last_frame")
    b.close_camera()
    # Paths with Chinese characters read fine.
    zh = os.path.join(root, "图片")
    os.makedirs(zh)
    os.rename(imaging.picture_path + "last_frame.png", os.path.join(zh, "最后一帧.png"))
    b.get_frame(os.path.join(zh, "最后一帧.png"))
    print("picture read back:", b.img.shape)
    b.BGR2GRAY()
    b.GRAY2BIN()
    print("current frame is now a", b.Type, "with values", sorted(set(np.unique(b.img).tolist())))


FACE_CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def perception_tour(root, video):
    print("== perception: a hat on a face, a colour tracked")
    from control import perception

    # The data root: the face cascade as model/face_0.xml, overlays in camera_pos/.
    perception.model_path = os.path.join(root, "model") + "/"
    perception.d_path = os.path.join(root, "camera_pos") + "/"
    os.makedirs(perception.model_path)
    os.makedirs(perception.d_path)
    shutil.copy(FACE_CASCADE, perception.model_path + "face_0.xml")
    hat = np.full((100, 100, 3), 255, np.uint8)
    hat[40:, 20:80] = (0, 0, 200)
    cv2.imwrite(perception.d_path + "hat.jpg", hat)

    img = perception.Img()
    # A photograph of one face, as a one-frame image sequence for the camera.
    cv2.imwrite(os.path.join(root, "face_000.png"), cv2.imread(PHOTO))
    img.camera(os.path.join(root, "face_%03d.png"))
    img.get_img()
    img.face_detect_init("face_0")
    img.face_cap("hat")
    img.delay(1)
    print("face detection:", img.color_data, "overlay offset:", perception.move)
    img.close_camera()

    img.camera(video)
    img.color_detect_init("red")
    for i in range(0, 30, 10):
        img.get_img()
        img.color_detect()
        print("frame", i, "colour:", img.color_data, "centre:", img.midle,
              "distance to (250, 250): %.1f" % img.distance)
        for _ in range(9):
            img.get_img()
    img.close_camera()
    img.close_windows()


def board_tour():
    print("== gpio: infrared sensors and the chassis on the board stand-in")
    import serial
    from RPi import GPIO  # the stand-in off the robot
    from control import gpio

    # The chassis speaks to a pseudo-terminal instead of /dev/ttyAMA0.
    master, slave = os.openpty()
    gpio.serial = type("SerialToPty", (), {
        "Serial": staticmethod(lambda port, baud: serial.Serial(os.ttyname(slave), baud))})
    car = gpio.Mecanum_wheel()
    # Both sensors see the line, then only the right one, then neither.
    GPIO.set_input(gpio.IO2GPIO[1], [1, 1, 0, 0, 0, 0])
    GPIO.set_input(gpio.IO2GPIO[2], [1, 1, 1, 0, 0])
    car.xunxian(1, 2)
    sent = os.read(master, 4096)
    for i in range(0, len(sent), 14):
        print("frame:", sent[i:i + 14].hex(" ").upper())
    car.ser.close()
    os.close(master)
    os.close(slave)


def files_tour(root):
    print("== fileio and imagegen: files in the data directory, digit pictures")
    try:
        from control import fileio
    except PermissionError as e:  # it makes /home/pi/class/fileio/ at import
        print("fileio skipped:", e)
        return
    from control import imagegen

    fileio.main_path = root + "/"
    os.makedirs(os.path.join(root, "fileio"))
    with open(os.path.join(root, "fileio", "marks.csv"), "w", encoding="utf-8") as f:
        f.write("姓名,语文,数学\n张三,90,85\n李四,,92\n王五,78,88\n")
    t = fileio.CSV("marks.csv")
    t.print_head(2)
    print("row 2:", t.get_a_row(2).tolist(), "cell (3, 3):", t.get_directory(3, 3))
    j = fileio.Json("marks.json", "w+")
    j.dump({"平均": float(t.csv["数学"].mean())})
    j.seek()
    print("JSON read back:", j.load())
    j.close()

    fonts = os.path.join(root, "class", "fonts")
    os.makedirs(fonts)
    for i, name in enumerate(["DejaVuSans", "DejaVuSerif-Bold", "DejaVuSansMono",
                              "DejaVuSans-Bold", "DejaVuSerif"], 1):
        shutil.copy("/usr/share/fonts/truetype/dejavu/%s.ttf" % name, os.path.join(fonts, "%d.ttf" % i))
    os.makedirs(os.path.join(root, "work"))
    os.makedirs(os.path.join(root, "digits"))
    here = os.getcwd()
    os.chdir(os.path.join(root, "work"))  # the fonts are read from ../class/fonts/
    try:
        imagegen.creat_number_img(3, os.path.join(root, "digits"))
    finally:
        os.chdir(here)
    print("digit folders:", sorted(os.listdir(os.path.join(root, "digits"))),
          "pictures in 7:", sorted(os.listdir(os.path.join(root, "digits", "7"))))


def main():
    with tempfile.TemporaryDirectory() as root:
        video = os.path.join(root, "camera.avi")
        make_video(video)
        camera_tour(root, video)
        perception_tour(root, video)
        files_tour(root)
    board_tour()


if __name__ == "__main__":
    main()
