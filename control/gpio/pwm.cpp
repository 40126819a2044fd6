// PWM: a channel of the board's PCA9685 controller; servo: a servo on an IO
// port, driven in short pulse bursts.
#include "gpio.h"

namespace gpio {

namespace {

// ---- PWM (PCA9685 channel) ------------------------------------------------------

// The controller counts the off time on a 12-bit scale, so the count falls
// as the duty cycle rises.
py::object send_duty(const Call& c) {
  py::handle self = c.self();
  py::object off = ctl::call_builtin(
      "int", (py::int_(100) - self.attr("duty")) * py::float_(40.95));
  self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, off);
  return py::none();
}

py::object pwm_init(Call& c) {
  py::handle self = c.self();
  py::setattr(self, "_PWM__pw", c.global("Adafruit_PCA9685").attr("PCA9685")());
  py::setattr(self, "_PWM__io_pwm", pin_of(c, "PWM2GPIO", c.arg("pwm_io")));
  py::setattr(self, "duty", py::int_(50));
  py::setattr(self, "freq", py::int_(262));
  return py::none();
}

py::object pwm_start(Call& c) { return send_duty(c); }

py::object change_duty(Call& c) {
  py::setattr(c.self(), "duty", c.arg("duty"));
  return send_duty(c);
}

py::object change_freq(Call& c) {
  return keep_and_apply(c, "freq", "freq", "_PWM__pw", "set_pwm_freq");
}

py::object pwm_stop(Call& c) {
  py::handle self = c.self();
  self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, 4095);
  return py::none();
}

// ---- servo ---------------------------------------------------------------------------

// One pulse burst: the waveform is not held between bursts.
void burst(const Call& c, py::handle duty, double closing_pause) {
  py::object p = c.self().attr("p");
  p.attr("start")(0);
  sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(duty);
  sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(0);
  sleep(c, closing_pause);
}

py::object duty_of_angle(py::handle angle) {
  return py::int_(2) + (py::int_(180) - angle) / py::int_(18);
}

py::object servo_init(Call& c) {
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
}

py::object init_servo(Call& c) {
  py::int_ angle(0);
  burst(c, duty_of_angle(angle), 0.1);
  py::setattr(c.self(), "angle", angle);
  return py::none();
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

py::object turn(Call& c) {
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
    // Another word, or a step of zero or less, brings the servo no
    // closer: stop at the angle last driven instead of looping forever.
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
}

}  // namespace

void define_pwm(ctl::Module& m, py::tuple base) {
  const std::string doc = ctl::class_doc({"Introduction:", "    树莓派中控制PWM波的类", "",
                                          "Attributes:", "    duty:pwm波的占空比",
                                          "    freq:PWM波的频率"});
  m.cls("PWM", base, doc.c_str())
      .def("__init__", {arg("pwm_io").ann(int_ann())}, pwm_init,
           method_doc({"初始化PWM类", ":param pwm_io: PWM口的编号，0-3共四个口，整数"}).c_str())
      .def("pwm_start", {}, pwm_start, method_doc({"开始输出PWM波", ":return: None"}).c_str())
      .def("change_duty", {arg("duty").ann(int_ann())}, change_duty,
           method_doc({"改变输出的占空比", ":param duty: PWM波的占空比，整数", ":return: None"})
               .c_str())
      .def("change_freq", {arg("freq").ann(int_ann())}, change_freq,
           method_doc({"改变输出的频率", ":param freq: PWM波的频率，整数", ":return: None"})
               .c_str())
      .def("pwm_stop", {}, pwm_stop, method_doc({"停止输出PWM波", ":return: None"}).c_str())
      .done();
}

void define_servo(ctl::Module& m) {
  m.cls("servo")
      .def("__init__", {arg("pin")}, servo_init)
      .def("init_servo", {}, init_servo)
      .def("turn", {arg("flage"), arg("angle1"), arg("delta")}, turn)
      .done();
}

}  // namespace gpio
