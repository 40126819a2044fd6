// Mecanum_wheel: the mecanum chassis, commanded by frames on the serial port,
// and the line follower that steers it by two infrared sensors.
#include "gpio.h"


namespace gpio {

namespace {


// What the controller holds: the last command it received, kept in the module
// globals old_fb, old_lr, old_tn, which scripts see and may set. Every path
// that sends a command, or may have, goes through here. old_fb None means
// "not known": the next command goes out whatever it is.
class Held {
 public:
  explicit Held(const Call& c) : c_(c) {}

  // Whether the controller holds (fb, lr, tn): such a command is not sent again.
  bool holds(py::handle fb, py::handle lr, py::handle tn) const {
    return !ctl::compare(fb, c_.global("old_fb"), Py_NE) &&
           !ctl::compare(lr, c_.global("old_lr"), Py_NE) &&
           !ctl::compare(tn, c_.global("old_tn"), Py_NE);
  }

  // Remembered only once the controller has it: a failed call must not make
  // its own retry look like a repeat.
  void received(py::handle fb, py::handle lr, py::handle tn) const {
    py::dict g = c_.globals();
    g["old_fb"] = fb;
    g["old_lr"] = lr;
    g["old_tn"] = tn;
  }

  // A frame may or may not have left (Ctrl-C inside the write).
  void unknown() const { c_.globals()["old_fb"] = py::none(); }

  // The stop of a clean-up, after any error of the line follower. It is sent
  // whatever the memory says: an interrupt can land after a frame went out
  // but before it was remembered. It goes out whole: a Ctrl-C inside it (a
  // second press) is held, the stop sent again, and that interrupt raised
  // once the stop is out. A stop that surely did not go out leaves the memory
  // as it found it; its own error goes up to the caller's clean-up.
  void stop_after_error() const {
    py::dict g = c_.globals();
    const bool had = g.contains("old_fb");
    py::object before = had ? py::object(g["old_fb"]) : py::object();
    bool interrupted = false;
    unknown();
    ctl::undo_on_error(
        [&] {
          ctl::send_stop([&] { c_.self().attr("car_contr")(0, 0, 0); }, &interrupted);
        },
        [&] {
          // An interrupted write may have sent the stop: then "not known" stays.
          if (interrupted || !g.contains("old_fb") || !py::object(g["old_fb"]).is_none()) return;
          if (had)
            g["old_fb"] = before;
          else
            g.attr("pop")("old_fb");
        });
  }

 private:
  const Call& c_;
};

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

// The frame of a command; %c refuses an entry outside 0..255 with OverflowError.
py::object frame_of(py::handle fb, py::handle lr, py::handle tn) {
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
  return ctl::mod(py::bytes("%c%c%c%c%c%c%c%c%c%c%c%c%c%c"), py::tuple(bytes));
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

}  // namespace

// Methods in the order of the class body, with their parameters.
void def_chassis(ctl::Module& m) {
  auto cls = m.cls("Mecanum_wheel");
  cls.def("__init__", {}, [](Call& c) {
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
  });

  cls.def("uart_init", {}, [](Call& c) {
    py::object ser = c.self().attr("ser");
    if (!ctl::truthy(ser.attr("is_open"))) ser.attr("open")();
    return py::none();
  });

  cls.def("uart_receive", {}, [](Call& c) {
    py::handle self = c.self();
    try {
      if (ctl::eq(self.attr("ser").attr("is_open"), py::bool_(false)))
        self.attr("ser").attr("open")();
      for (;;) {
        ctl::check_signals();
        py::object count = self.attr("ser").attr("inWaiting")();
        if (ctl::compare(count, py::int_(0), Py_NE)) {
          py::object recv = self.attr("ser").attr("read")(count);
          ctl::print(c, recv);
        }
        self.attr("ser").attr("flushInput")();
        ctl::sleep(c, 0.1);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    py::object ser = self.attr("ser");
    if (ctl::compare(ser, py::none(), Py_NE)) ser.attr("close")();
    return py::none();
  });

  // ---- motions ---------------------------------------------------------------------

  cls.def("car_stop", {}, [](Call& c) {
    // A command differing from the stop first, so that the stop frame always
    // goes out. For the pause between the two the chassis creeps: stopped on
    // any way out, as the line follower is.
    ctl::while_driving(
        [&] {
          command(c, 10, 0, 0);
          command(c, 0, 0, 0);
        },
        [&] { Held(c).stop_after_error(); });
    return py::none();
  });
  cls.def("car_go", {arg("speed")},
          [](Call& c) { return move(c, speed(c), py::int_(0), py::int_(0)); });
  cls.def("car_back", {arg("speed")},
          [](Call& c) { return move(c, -speed(c), py::int_(0), py::int_(0)); });
  cls.def("car_across_l", {arg("speed")},
          [](Call& c) { return move(c, py::int_(0), -speed(c), py::int_(0)); });
  cls.def("car_across_r", {arg("speed")},
          [](Call& c) { return move(c, py::int_(0), speed(c), py::int_(0)); });
  cls.def("car_turn_l", {arg("speed")}, [](Call& c) {
    py::object w = speed(c) / py::int_(12);
    return move(c, py::int_(0), py::int_(0), w);
  });
  cls.def("car_turn_r", {arg("speed")}, [](Call& c) {
    py::object w = speed(c) / py::int_(12);
    return move(c, py::int_(0), py::int_(0), -w);
  });
  cls.def("car_parallel_L_F", {arg("speed")},
          [](Call& c) { return move(c, speed(c), -speed(c), py::int_(0)); });
  cls.def("car_parallel_R_F", {arg("speed")},
          [](Call& c) { return move(c, speed(c), speed(c), py::int_(0)); });
  cls.def("car_parallel_L_B", {arg("speed")},
          [](Call& c) { return move(c, -speed(c), -speed(c), py::int_(0)); });
  cls.def("car_parallel_R_B", {arg("speed")},
          [](Call& c) { return move(c, -speed(c), speed(c), py::int_(0)); });
  cls.def("car_circle_L", {arg("speed"), arg("radius")}, [](Call& c) {
    py::handle radius = c.arg("radius");
    py::object w = py::int_(110) * speed(c) / radius / py::int_(12);
    ctl::print(c, {speed(c), w});
    return move(c, speed(c), py::int_(0), w);
  });
  cls.def("car_circle_R", {arg("speed"), arg("radius")}, [](Call& c) {
    py::handle radius = c.arg("radius");
    py::object w = -(py::int_(110) * speed(c) / radius) / py::int_(12);
    return move(c, speed(c), py::int_(0), w);
  });

  // ---- commands --------------------------------------------------------------------

  cls.def("car_contr", {arg("contr_fb", 0), arg("contr_lr", 0), arg("contr_tn", 0)}, [](Call& c) {
    py::handle fb = c.arg("contr_fb"), lr = c.arg("contr_lr"), tn = c.arg("contr_tn");
    Held held(c);
    if (held.holds(fb, lr, tn)) return py::none();
    py::object contr_law = frame_of(fb, lr, tn);
    // Ctrl-C (or the SystemExit of a SIGTERM or SIGHUP) inside the write may
    // land after the bytes left.
    ctl::undo_on_interrupt([&] { c.self().attr("ser").attr("write")(contr_law); },
                           [&] { held.unknown(); });
    held.received(fb, lr, tn);
    ctl::sleep(c, 0.005);
    return py::none();
  }, method_doc({"目前所用协议为 V1.0",
                 ":param contr_fb: 前进后退的速度，单位mm/s，正数为前进，负数为后退",
                 ":param contr_lr: 左右平移的速度，单位mm/s，正数向右平移，负数向左平移",
                 ":param contr_tn: 旋转的角速度，单位度/s，正数为逆时针旋转，负数为顺时针旋转"})
         .c_str());

  cls.def("xunxian", {arg("io_l"), arg("io_r")}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "hw_l", c.global("HongWai")(c.arg("io_l")));
    py::setattr(self, "hw_r", c.global("HongWai")(c.arg("io_r")));
    // A robot must not be left driving: on any error (Ctrl-C, SIGTERM, SIGHUP
    // included) it is stopped as best it can be, and the original error goes
    // on; nothing that fails in the stop but a Ctrl-C may take its place.
    ctl::while_driving(
        [&] {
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
              return;
            }
          }
        },
        [&] { Held(c).stop_after_error(); });
    return py::none();
  });
  cls.done();
}

}  // namespace gpio
