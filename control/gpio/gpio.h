// control.gpio, one module in several sources: what they share.
// module.cpp holds the module body (the board libraries, the chassis memory,
// the pin tables) and calls each other source's def_<area>, in the order of
// the classes; each builds its group of classes.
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

// The board's devices, PWM channel included (devices.cpp).
void def_devices(ctl::Module& m);
// The servo (servo.cpp).
void def_servo(ctl::Module& m);
// The mecanum chassis on the serial port (chassis.cpp).
void def_chassis(ctl::Module& m);

}  // namespace gpio
