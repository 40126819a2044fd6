// control.gpio: the expansion board (IO ports, sensors, PWM, servo) and the
// mecanum chassis on the serial port.
#include "gpio.h"

namespace gpio {

// Parameters annotated with this carry the string "int", not the int type itself.
py::object int_ann() { return py::str("int"); }

py::object pin_of(const Call& c, const char* table, py::handle port) {
  // The table is read from the module globals on every call, so a port missing from it raises
  // here.
  return c.global(table)[port];
}

}  // namespace gpio

namespace py = pybind11;

CTL_MODULE(gpio, module) {
  module.doc() = "\n这是用来控制硬件的源码程序\n";
  ctl::Module m(module);
  m.set("time", m.import("time"));
  m.set("sys", m.import("sys"));
  m.set("system_platform", m.get("sys").attr("platform"));
  // The hardware libraries are imported only when sys.platform lacks "win". Otherwise GPIO and the
  // others are never set, and device methods that use them cannot run.
  if (!ctl::contains(m.get("system_platform"), py::str("win"))) {
    m.set("serial", m.import("serial"));
    m.set("Adafruit_DHT", m.import("Adafruit_DHT"));
    m.set("GPIO", m.import("RPi.GPIO"));
    m.set("Adafruit_PCA9685", m.import("Adafruit_PCA9685"));
    py::object rpi = m.get("GPIO");
    // BCM numbering is chosen at import, matching the pin numbers stored in IO2GPIO and UW_IO.
    rpi.attr("setmode")(rpi.attr("BCM"));
    m.get("GPIO").attr("setwarnings")(false);
  }
  // What the chassis controller holds: its last command (kept by Held in
  // chassis.cpp).
  m.set("old_fb", py::int_(0));
  m.set("old_lr", py::int_(0));
  m.set("old_tn", py::int_(0));

  py::dict io2gpio;
  // Port n maps to bcm[n]: port 0 goes to pin 16, and port 8 goes to pin 4.
  const int bcm[] = {16, 12, 25, 24, 22, 23, 27, 17, 4};
  for (int port = 0; port < 9; ++port) io2gpio[py::int_(port)] = py::int_(bcm[port]);
  m.set("IO2GPIO", io2gpio);
  py::dict pwm2gpio;
  for (int port = 0; port < 4; ++port) pwm2gpio[py::int_(port)] = py::int_(port);
  m.set("PWM2GPIO", pwm2gpio);
  py::dict uw_io;
  // Only ports 1 and 2 exist, each as [trig, echo]; port 2 gives trigger 13 and echo 19.
  const int uw_pins[2][2] = {{5, 6}, {13, 19}};
  for (int port = 1; port <= 2; ++port) {
    py::list trig_echo;
    trig_echo.append(uw_pins[port - 1][0]);
    trig_echo.append(uw_pins[port - 1][1]);
    uw_io[py::int_(port)] = trig_echo;
  }
  m.set("UW_IO", uw_io);

  gpio::def_io(m);
  gpio::def_io_to_pwm(m);
  gpio::def_pwm(m);
  gpio::def_csb(m);
  gpio::def_beep(m);
  gpio::def_led(m);
  gpio::def_temp_hump(m);
  gpio::def_hong_wai(m);
  gpio::def_servo(m);
  gpio::def_chassis(m);
}
