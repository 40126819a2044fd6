// control.gpio, one module in several sources: what they share.
// module.cpp holds the module body (the board libraries, the chassis memory,
// the pin tables) and creates the classes in order; each other source builds
// one group of classes.
#pragma once

#include "ctl.h"

namespace gpio {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;
using ctl::method_doc;

// The annotation of the numeric parameters: the text "int".
py::object int_ann();
// time.sleep(seconds), through the module's `time`.
void sleep(const Call& c, double seconds);
// The BCM pin of a port, from the table as it stands now.
py::object pin_of(const Call& c, const char* table, py::handle port);
// A setter of the PWM classes: keeps the argument `param` as the field
// `field`, then hands the field to self.<device>.<method>(...).
py::object keep_and_apply(const Call& c, const char* field, const char* param, const char* device,
                          const char* method);

// IO devices (devices.cpp), each a subclass of `base`.
void define_io(ctl::Module& m, py::tuple base);
void define_io_to_pwm(ctl::Module& m, py::tuple base);
void define_csb(ctl::Module& m, py::tuple base);
void define_beep(ctl::Module& m, py::tuple base);
void define_led(ctl::Module& m, py::tuple base);
void define_temp_hump(ctl::Module& m, py::tuple base);
void define_hong_wai(ctl::Module& m, py::tuple base);

// PWM channels and the servo (pwm.cpp).
void define_pwm(ctl::Module& m, py::tuple base);
void define_servo(ctl::Module& m);

// The mecanum chassis on the serial port (chassis.cpp).
void def_chassis(ctl::Module& m);

}  // namespace gpio
