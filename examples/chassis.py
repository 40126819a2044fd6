"""Chassis: drive the mecanum wheels, then follow a line with two infrared sensors.

On the robot the motor controller listens on /dev/ttyAMA0. Off it, the
controller is a pseudo-terminal (its other end shows the 14-byte command
frames) and the sensor levels are set on the board stand-in.
"""
import os
import select
import time
import types

import serial

from control import gpio

robot = os.path.exists("/dev/ttyAMA0")
if not robot:
    from RPi import GPIO      # the board stand-in
    controller, port = os.openpty()
    gpio.serial = types.SimpleNamespace(
        Serial=lambda name, baud: serial.Serial(os.ttyname(port), baud))
    # IO ports 0 and 1 (BCM pins gpio.IO2GPIO[0] and [1]): on the line, then off it.
    GPIO.set_input(gpio.IO2GPIO[0], [1, 1, 1, 0])
    GPIO.set_input(gpio.IO2GPIO[1], [1, 0, 0, 0])

car = gpio.Mecanum_wheel()
car.car_go(30)                # forward at speed 30
time.sleep(0.5)
car.car_stop()
car.xunxian(0, 1)             # follows the line until both sensors read 0
car.ser.close()

if not robot:
    sent = b""
    while select.select([controller], [], [], 0.2)[0]:
        sent += os.read(controller, 4096)
    for i in range(0, len(sent), 14):
        print("frame:", sent[i:i + 14].hex(" "))
