// servo: a servo on an IO port, driven in short pulse bursts of software PWM.
#include "gpio.h"

namespace gpio {

namespace {

// One pulse burst: the waveform is not held between bursts.
void burst(const Call& c, py::handle duty, double closing_pause) {
  py::object p = c.self().attr("p");
  p.attr("start")(0);
  ctl::sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(duty);
  ctl::sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(0);
  ctl::sleep(c, closing_pause);
}

py::object duty_of_angle(py::handle angle) {
  return py::int_(2) + (py::int_(180) - angle) / py::int_(18);
}

// Whether a step that the word allows may be taken from `curr` towards
// `angle1`: "open" only upwards, "close" only downwards. A wrong direction
// says so and leaves `fa` as "False".
bool may_step(const Call& c, py::handle curr, py::handle angle1, bool open) {
  if (ctl::compare(curr, angle1, open ? Py_GT : Py_LT)) {
    ctl::print(c, py::str(open ? "输入角度小于之前角度！" : "输入角度大于之前角度!"));
    py::setattr(c.self(), "fa", py::str("False"));
    return false;
  }
  py::setattr(c.self(), "fa", py::str("True"));
  return true;
}

}  // namespace

void def_servo(ctl::Module& m) {
  auto cls = m.cls("servo");

  cls.def("__init__", {arg("pin")}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "servo_io", pin_of(c, "IO2GPIO", c.arg("pin")));
    c.global("GPIO", "cleanup")(self.attr("servo_io"));
    c.global("GPIO", "setup")(self.attr("servo_io"), c.global("GPIO", "OUT"));
    py::setattr(self, "fa", py::str("False"));
    py::setattr(self, "p", c.global("GPIO", "PWM")(self.attr("servo_io"), 50));
    py::setattr(self, "angle", py::none());
    py::dict dic;
    dic["True"] = py::str("已经打开到");
    dic["False"] = py::str("当前角度为");
    py::setattr(self, "dic", dic);
    return py::none();
  });

  cls.def("init_servo", {}, [](Call& c) {
    py::int_ angle(0);
    burst(c, duty_of_angle(angle), 0.1);
    py::setattr(c.self(), "angle", angle);
    return py::none();
  });

  cls.def("turn", {arg("flage"), arg("angle1"), arg("delta")}, [](Call& c) -> py::object {
    py::handle self = c.self(), flage = c.arg("flage"), angle1 = c.arg("angle1"),
               delta = c.arg("delta");
    if (ctl::compare(py::int_(180), angle1, Py_LT) || ctl::compare(angle1, py::int_(0), Py_LT)) {
      ctl::print(c, py::str("输入错误"));
      return py::bool_(false);
    }
    py::object abs = ctl::builtin("abs");
    py::object curr = self.attr("angle");
    py::object diff = abs(curr - angle1);
    const bool open = ctl::eq(flage, py::str("open"));
    const bool close = !open && ctl::eq(flage, py::str("close"));
    while (ctl::compare(diff, delta, Py_GE)) {
      ctl::check_signals();
      burst(c, duty_of_angle(curr), 0.01);
      py::object before = curr;
      if (open || close) {
        if (!may_step(c, curr, angle1, open)) break;
        curr = open ? curr + delta : curr - delta;
      }
      py::object next_diff = abs(curr - angle1);
      // Another word, or a step of zero or less, brings the servo no closer:
      // stop at the angle last driven instead of looping forever.
      if (!ctl::compare(next_diff, diff, Py_LT)) {
        curr = before;
        break;
      }
      diff = next_diff;
    }
    py::setattr(self, "angle", curr);
    py::object prefix = py::object(self.attr("dic"))[self.attr("fa")];
    py::object angle_text = py::str(self.attr("angle"));
    if (open)
      ctl::print(c, prefix + angle_text + py::str("度"));
    else if (close)
      ctl::print(c, prefix + py::str("到") + angle_text + py::str("度"));
    return py::none();
  });

  cls.done();
}

}  // namespace gpio
