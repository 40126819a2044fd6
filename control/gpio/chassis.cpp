// Mecanum_wheel: the mecanum chassis, commanded by frames on the serial port,
// and the line follower that steers it by two infrared sensors.
#include "gpio.h"

namespace gpio {

namespace {

const char* const kCarContrDoc =
    "\n"
    "        目前所用协议为 V1.0\n"
    "        :param contr_fb: 前进后退的速度，单位mm/s，正数为前进，负数为后退\n"
    "        :param contr_lr: 左右平移的速度，单位mm/s，正数向右平移，负数向左平移\n"
    "        :param contr_tn: 旋转的角速度，单位度/s，正数为逆时针旋转，负数为顺时针旋转\n"
    "        ";

// A value as it travels in the frame: negative values as 65536 + v, then
// high and low byte. Values that are not whole are cut by int().
py::object wire_value(py::handle v) {
  if (ctl::compare(v, py::int_(0), Py_LT)) return py::int_(65536) + v;
  return py::reinterpret_borrow<py::object>(v);
}

void append_split(py::list& bytes, py::handle v) {
  bytes.append(ctl::call_builtin("int", v / py::int_(256)));
  bytes.append(ctl::call_builtin("int", ctl::mod(v, py::int_(256))));
}

// self.car_contr(fb, lr, tn), through the method a script would reach.
py::object command(const Call& c, py::handle fb, py::handle lr, py::handle tn) {
  return c.self().attr("car_contr")(fb, lr, tn);
}

py::object command(const Call& c, long fb, long lr, long tn) {
  return c.self().attr("car_contr")(fb, lr, tn);
}

// A motion method: one command, and None to the script.
py::object move(const Call& c, py::handle fb, py::handle lr, py::handle tn) {
  command(c, fb, lr, tn);
  return py::none();
}

py::handle speed(const Call& c) { return c.arg("speed"); }

bool sensors_read(py::handle self, long left, long right) {
  return ctl::eq(self.attr("hw_l").attr("data"), left) &&
         ctl::eq(self.attr("hw_r").attr("data"), right);
}

py::object mecanum_wheel_init(Call& c) {
  py::handle self = c.self();
  py::setattr(self, "ser", c.global("serial").attr("Serial")("/dev/ttyAMA0", 115200));
  py::setattr(self, "dec", py::str("none"));
  py::setattr(self, "contr_fb", py::int_(0));
  py::setattr(self, "contr_lr", py::int_(0));
  py::setattr(self, "contr_tn", py::int_(0));
  py::setattr(self, "came", py::int_(0));
  c.global("GPIO", "setwarnings")(false);
  c.global("GPIO", "setup")(0, c.global("GPIO", "IN"));
  c.global("GPIO", "setup")(1, c.global("GPIO", "IN"));
  return py::none();
}

py::object uart_init(Call& c) {
  py::object ser = c.self().attr("ser");
  if (!ctl::truthy(ser.attr("is_open"))) ser.attr("open")();
  return py::none();
}

py::object uart_receive(Call& c) {
  py::handle self = c.self();
  try {
    if (ctl::eq(self.attr("ser").attr("is_open"), py::bool_(false))) self.attr("ser").attr("open")();
    for (;;) {
      ctl::check_signals();
      py::object count = self.attr("ser").attr("inWaiting")();
      if (ctl::compare(count, py::int_(0), Py_NE)) {
        py::object recv = self.attr("ser").attr("read")(count);
        ctl::print(c, recv);
      }
      self.attr("ser").attr("flushInput")();
      sleep(c, 0.1);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  py::object ser = self.attr("ser");
  if (ctl::compare(ser, py::none(), Py_NE)) ser.attr("close")();
  return py::none();
}

// ---- motions ---------------------------------------------------------------------

py::object car_stop(Call& c) {
  // A command differing from the stop first, so that the stop frame always goes out.
  command(c, 10, 0, 0);
  command(c, 0, 0, 0);
  return py::none();
}

py::object car_go(Call& c) { return move(c, speed(c), py::int_(0), py::int_(0)); }
py::object car_back(Call& c) { return move(c, -speed(c), py::int_(0), py::int_(0)); }
py::object car_across_l(Call& c) { return move(c, py::int_(0), -speed(c), py::int_(0)); }
py::object car_across_r(Call& c) { return move(c, py::int_(0), speed(c), py::int_(0)); }

py::object car_turn_l(Call& c) {
  py::object w = speed(c) / py::int_(12);
  return move(c, py::int_(0), py::int_(0), w);
}

py::object car_turn_r(Call& c) {
  py::object w = speed(c) / py::int_(12);
  return move(c, py::int_(0), py::int_(0), -w);
}

py::object car_parallel_L_F(Call& c) { return move(c, speed(c), -speed(c), py::int_(0)); }
py::object car_parallel_R_F(Call& c) { return move(c, speed(c), speed(c), py::int_(0)); }
py::object car_parallel_L_B(Call& c) { return move(c, -speed(c), -speed(c), py::int_(0)); }
py::object car_parallel_R_B(Call& c) { return move(c, -speed(c), speed(c), py::int_(0)); }

py::object car_circle_L(Call& c) {
  py::handle radius = c.arg("radius");
  py::object w = py::int_(110) * speed(c) / radius / py::int_(12);
  ctl::print(c, {speed(c), w});
  return move(c, speed(c), py::int_(0), w);
}

py::object car_circle_R(Call& c) {
  py::handle radius = c.arg("radius");
  py::object w = -(py::int_(110) * speed(c) / radius) / py::int_(12);
  return move(c, speed(c), py::int_(0), w);
}

// ---- commands --------------------------------------------------------------------

py::object car_contr(Call& c) {
  py::handle fb = c.arg("contr_fb"), lr = c.arg("contr_lr"), tn = c.arg("contr_tn");
  if (!ctl::compare(fb, c.global("old_fb"), Py_NE) &&
      !ctl::compare(lr, c.global("old_lr"), Py_NE) &&
      !ctl::compare(tn, c.global("old_tn"), Py_NE))
    return py::none();
  py::object wfb = wire_value(fb);
  py::object wlr = wire_value(lr);
  py::object wtn = wire_value(tn);
  py::list bytes;
  for (int b : {0x55, 0x0E, 0x01, 0x01}) bytes.append(b);
  append_split(bytes, wfb);
  append_split(bytes, wtn);
  append_split(bytes, wlr);
  for (int b : {0x00, 0x00, 0x01}) bytes.append(b);
  py::object k = py::int_(0);
  for (auto b : bytes) k = ctl::mod(k + b, py::int_(256));
  bytes.append(k);
  // %c refuses an entry outside 0..255 with OverflowError.
  py::object contr_law = ctl::mod(py::bytes("%c%c%c%c%c%c%c%c%c%c%c%c%c%c"), py::tuple(bytes));
  py::dict g = c.globals();
  try {
    c.self().attr("ser").attr("write")(contr_law);
  } catch (py::error_already_set& e) {
    // Ctrl-C inside the write may land after the bytes left: what the
    // controller holds is unknown, so the next command goes out whatever it
    // is, a stop included.
    if (e.matches(PyExc_KeyboardInterrupt)) g["old_fb"] = py::none();
    throw;
  }
  // Remembered only once the controller has it: a failed call must not make
  // its own retry look like a repeat.
  g["old_fb"] = fb;
  g["old_lr"] = lr;
  g["old_tn"] = tn;
  sleep(c, 0.005);
  return py::none();
}

// The stop after the line follower failed. An interrupt can land after a
// frame went out but before it was remembered, so the stop is sent even when
// the memory already holds it; a stop that did not go out leaves the memory
// as it was. Its own error goes up to the caller's clean-up.
void stop_after_error(const Call& c) {
  py::dict g = c.globals();
  PyObject* held = PyDict_GetItemString(g.ptr(), "old_fb");
  py::object fb = py::reinterpret_borrow<py::object>(held);
  try {
    g["old_fb"] = py::none();
    command(c, 0, 0, 0);
  } catch (ctl::forced_unwind&) {
    throw;
  } catch (...) {
    // The stop did not go out: the memory must not claim it did.
    PyObject* now = PyDict_GetItemString(g.ptr(), "old_fb");
    if (now == Py_None) {
      if (fb)
        g["old_fb"] = fb;
      else if (PyDict_DelItemString(g.ptr(), "old_fb") < 0)
        PyErr_Clear();
    }
    throw;
  }
}

py::object xunxian(Call& c) {
  py::handle self = c.self();
  py::setattr(self, "hw_l", c.global("HongWai")(c.arg("io_l")));
  py::setattr(self, "hw_r", c.global("HongWai")(c.arg("io_r")));
  try {
    for (;;) {
      ctl::check_signals();
      self.attr("hw_l").attr("get_return")();
      self.attr("hw_r").attr("get_return")();
      py::setattr(self, "came", py::int_(0));
      if (sensors_read(self, 1, 1)) command(c, 300, 0, 0);
      if (sensors_read(self, 0, 1)) command(c, 300, 0, -30);
      if (sensors_read(self, 1, 0)) command(c, -300, 0, 30);
      if (sensors_read(self, 0, 0)) {
        command(c, 0, 0, 0);
        py::setattr(self, "came", py::int_(1));
        return py::none();
      }
    }
  } catch (ctl::forced_unwind&) {
    throw;
  } catch (...) {
    // A robot must not be left driving: stop as best we can, then let the
    // original error (Ctrl-C included) go on; nothing that fails here may
    // take its place.
    ctl::cleanup([&] { stop_after_error(c); });
    throw;
  }
}

}  // namespace

// Methods in the order of the class body, with their parameters.
void define_mecanum_wheel(ctl::Module& m) {
  auto cls = m.cls("Mecanum_wheel");
  cls.def("__init__", {}, mecanum_wheel_init);
  cls.def("uart_init", {}, uart_init);
  cls.def("uart_receive", {}, uart_receive);

  cls.def("car_stop", {}, car_stop);
  cls.def("car_go", {arg("speed")}, car_go);
  cls.def("car_back", {arg("speed")}, car_back);
  cls.def("car_across_l", {arg("speed")}, car_across_l);
  cls.def("car_across_r", {arg("speed")}, car_across_r);
  cls.def("car_turn_l", {arg("speed")}, car_turn_l);
  cls.def("car_turn_r", {arg("speed")}, car_turn_r);
  cls.def("car_parallel_L_F", {arg("speed")}, car_parallel_L_F);
  cls.def("car_parallel_R_F", {arg("speed")}, car_parallel_R_F);
  cls.def("car_parallel_L_B", {arg("speed")}, car_parallel_L_B);
  cls.def("car_parallel_R_B", {arg("speed")}, car_parallel_R_B);
  cls.def("car_circle_L", {arg("speed"), arg("radius")}, car_circle_L);
  cls.def("car_circle_R", {arg("speed"), arg("radius")}, car_circle_R);

  cls.def("car_contr", {arg("contr_fb", 0), arg("contr_lr", 0), arg("contr_tn", 0)}, car_contr,
          kCarContrDoc);
  cls.def("xunxian", {arg("io_l"), arg("io_r")}, xunxian);
  cls.done();
}

}  // namespace gpio
