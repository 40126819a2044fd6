// control.gpio, one module in several sources: what they share.
// module.cpp holds the module body (the board libraries, the chassis memory,
// the pin tables) and calls one def_<class> per class, in the order of the
// classes; each builds its class.
#pragma once

#include "ctl.h"

namespace gpio {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;
using ctl::method_doc;

// The annotation of the numeric parameters: the text "int".
py::object int_ann();
// The BCM pin of a port, from the table as it stands now.
py::object pin_of(const Call& c, const char* table, py::handle port);

// The board's devices, one class each (devices.cpp).
// A port read or driven by hand.
void def_io(ctl::Module& m);
// A port driven as software PWM.
void def_io_to_pwm(ctl::Module& m);
// A channel of the board's PCA9685 PWM controller.
void def_pwm(ctl::Module& m);
// The ultrasonic sensor.
void def_csb(ctl::Module& m);
// The beeper.
void def_beep(ctl::Module& m);
// The LED.
void def_led(ctl::Module& m);
// The temperature and humidity sensor.
void def_temp_hump(ctl::Module& m);
// The infrared sensor.
void def_hong_wai(ctl::Module& m);
// The servo (servo.cpp).
void def_servo(ctl::Module& m);
// The mecanum chassis on the serial port (chassis.cpp).
void def_chassis(ctl::Module& m);

}  // namespace gpio
