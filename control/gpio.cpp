// control.gpio: the expansion board (IO ports, sensors, PWM, servo) and the
// mecanum chassis on the serial port.
#include "ctl.h"

#include <string>

namespace py = pybind11;
using ctl::arg;
using ctl::Call;
using ctl::method_doc;

namespace {

// Annotation value for int parameters: the text "int", as a string annotation in Python source
// would give.
py::object int_ann() { return py::str("int"); }

void sleep(const Call& c, double seconds) { c.global("time").attr("sleep")(seconds); }

bool eq(py::handle a, py::handle b) { return ctl::compare(a, b, Py_EQ); }
bool eq(py::handle a, long b) { return ctl::compare(a, py::int_(b), Py_EQ); }

// The BCM pin of a port, from the table as it stands now.
py::object pin_of(const Call& c, const char* table, py::handle port) {
  // The table is looked up in the module globals at each call; with the dicts built at import, a
  // port they lack raises KeyError.
  return c.global(table)[port];
}

// The debounced read: a low level must be seen twice 10 ms apart, a high one
// is taken at once. 1: high (the caller sets its fields, then pauses 10 ms);
// 0: low; -1: a short low, ignored.
int debounced_read(const Call& c, py::handle pin) {
  // Any reading other than 0 counts as high at once; only a low reading costs the 10 ms second
  // look.
  py::object first = c.global("GPIO", "input")(pin);
  if (!eq(first, 0)) return 1;
  sleep(c, 0.01);
  py::object second = c.global("GPIO", "input")(pin);
  return eq(second, 0) ? 0 : -1;
}

// ---- Io ----------------------------------------------------------------------

const char* const kIoDoc =
    "\n"
    "    Introduction:\n"
    "        Io类是用来调用拓展板上面IO口进行输入输出读取等操作的\n"
    "\n"
    "    Attributes:\n"
    "        io_num:IO口的编号，0-8\n"
    "    ";

// Calls GPIO.<fn>(GPIO.<constant>) for the word that matches; other words do nothing.
void by_word(const Call& c, py::handle word, const char* fn, py::handle pin,
             std::initializer_list<const char*> words) {
  // Words are tried in order and the first equal one wins; a word matching none, lower case
  // included, changes nothing and raises nothing. The GPIO constant bears the word's name, so
  // "OUT" passes GPIO.OUT.
  for (const char* w : words) {
    if (!eq(word, py::str(w))) continue;
    // Without a pin the constant is the only argument, as GPIO.setmode takes it.
    if (pin)
      c.global("GPIO", fn)(pin, c.global("GPIO", w));
    else
      c.global("GPIO", fn)(c.global("GPIO", w));
    return;
  }
}

void define_io(ctl::Module& m, py::tuple base) {
  m.cls("Io", base, kIoDoc)
      .def("__init__", {arg("io_num").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        // c[1] is the io_num argument; the pin is fixed now and is not looked up again.
        py::setattr(self, "gpio_num", pin_of(c, "IO2GPIO", c[1]));
        // 404 is a value that get_io_in never writes, so ioin keeps it until a read settles on 0
        // or 1.
        py::setattr(self, "ioin", py::int_(404));
        // Every new Io puts the board back into BCM numbering, the numbering the IO2GPIO pins are
        // given in.
        c.global("GPIO", "setmode")(c.global("GPIO", "BCM"));
        return py::none();
      }, method_doc({"初始化Io类", ":param io_num:扩展板上IO口的编号，整数"}).c_str())
      .def("set_io_mode", {arg("gpio_mode").str_ann()}, [](Call& c) {
        by_word(c, c[1], "setmode", py::handle(), {"BCM", "BOARD"});
        return py::none();
      }, method_doc({"设置GPIO的模式,bcm或者board",
                     ":param gpio_mode: 设置GPIO的模式，BCM或BOARD，字符", ":return: None"})
             .c_str())
      .def("set_in_out", {arg("in_or_out").str_ann()}, [](Call& c) {
        by_word(c, c[1], "setup", c.self().attr("gpio_num"), {"IN", "OUT"});
        return py::none();
      }, method_doc({"设置GPIO是输入或者输出模式",
                     ":param in_or_out: 设置GPIO的输入或者输出模式，IN输入，OUT输出，字符",
                     ":return: None"})
             .c_str())
      .def("set_io_out", {arg("dian_ping").str_ann()}, [](Call& c) {
        by_word(c, c[1], "output", c.self().attr("gpio_num"), {"HIGH", "LOW"});
        return py::none();
      }, method_doc({"设置GPIO输出高or低电平",
                     ":param dian_ping: GPIO输出高or低电平，HIGH高电平，LOW低电平，字符类型",
                     ":return: None"})
             .c_str())
      .def("get_io_in", {}, [](Call& c) {
        py::handle self = c.self();
        int level = debounced_read(c, self.attr("gpio_num"));
        // A result of -1, a low seen only once, leaves ioin as it was.
        if (level == 0) py::setattr(self, "ioin", py::int_(0));
        if (level == 1) {
          py::setattr(self, "ioin", py::int_(1));
          // The 10 ms pause after a high reading spaces out repeated calls; a low reading has
          // already spent its 10 ms inside debounced_read.
          sleep(c, 0.01);
        }
        return py::none();
      }, method_doc({"获取GPIO口的输入电平,通过self.ioin获取", ":return: None"}).c_str())
      .def("clean_io", {}, [](Call& c) {
        c.global("GPIO", "cleanup")(c.self().attr("gpio_num"));
        return py::none();
      }, method_doc({"清理IO口", ":return: None"}).c_str())
      .done();
}

// ---- IoToPwm -----------------------------------------------------------------

const char* const kIoToPwmDoc =
    "\n"
    "    Introduction:\n"
    "        这是通过IO去控制PWM的类\n"
    "\n"
    "    Attributes:\n"
    "        freq: 输出的PWM频率，默认为50Hz\n"
    "        duty：输出的PWM占空比，默认为50%\n"
    "\n"
    "    Example:\n"
    "        GPIO.setup(channel, GPIO.OUT)\n"
    "        p = GPIO.PWM(channel, frequency)  # 创建PWM对象 create a PWM object\n"
    "        p.start(dc)  # dc为占空比(0-100) start with duty cycle dc (0-100)\n"
    "        p.ChangeFrequency(freq)  # 改变频率 change the frequency\n"
    "        p.ChangeDutyCycle(dc)  # 改变占空比 change the duty cycle\n"
    "        p.stop()  # 停止PWM stop the PWM\n"
    "    ";

void define_io_to_pwm(ctl::Module& m, py::tuple base) {
  m.cls("IoToPwm", base, kIoToPwmDoc)
      .def("__init__",
           {arg("io_num").ann(int_ann()), arg("freq", 50).ann(int_ann()),
            arg("duty", 50).ann(int_ann())},
           [](Call& c) {
             py::handle self = c.self();
             // Attribute names are written mangled: _IoToPwm__pwm_io is what Python code inside
             // class IoToPwm reaches as self.__pwm_io.
             py::setattr(self, "_IoToPwm__pwm_io", pin_of(c, "IO2GPIO", c[1]));
             c.global("GPIO", "setup")(self.attr("_IoToPwm__pwm_io"), c.global("GPIO", "OUT"));
             // freq and duty are only stored here; nothing is sent until start.
             py::setattr(self, "freq", c[2]);
             py::setattr(self, "duty", c[3]);
             return py::none();
           },
           method_doc({"初始化IoToPwm类", ":param io_num: 扩展板上IO口的编号，整数",
                       ":param freq: 输出的PWM频率，默认为50Hz，整数",
                       ":param duty: 输出的PWM占空比，默认为50%，整数"})
               .c_str())
      .def("start", {}, [](Call& c) {
        py::handle self = c.self();
        // Each start makes a new GPIO.PWM object with the freq stored at that moment. set_duty and
        // end act on the latest one, and raise AttributeError if start never ran.
        py::setattr(self, "_IoToPwm__io_to_pwm",
                    c.global("GPIO", "PWM")(self.attr("_IoToPwm__pwm_io"), self.attr("freq")));
        self.attr("_IoToPwm__io_to_pwm").attr("start")(self.attr("duty"));
        return py::none();
      }, method_doc({"开始输出PWM", ":return: None"}).c_str())
      .def("set_freq", {arg("pwm_freq").ann(int_ann())}, [](Call& c) {
        // Only stored: the running PWM keeps its frequency until the next start builds a new
        // object.
        py::setattr(c.self(), "freq", c[1]);
        return py::none();
      }, method_doc({"设置输出的PWM频率", ":param pwm_freq: PWM的频率，数字，例如50",
                     ":return: None"})
             .c_str())
      .def("set_duty", {arg("pwm_duty").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        py::setattr(self, "duty", c[1]);
        self.attr("_IoToPwm__io_to_pwm").attr("ChangeDutyCycle")(self.attr("duty"));
        return py::none();
      }, method_doc({"设置或改变输出的PWM占空比",
                     ":param pwm_duty: PWM的占空比，输入范围0-100，数字，例如50",
                     ":return: None"})
             .c_str())
      .def("end", {}, [](Call& c) {
        c.self().attr("_IoToPwm__io_to_pwm").attr("stop")();
        return py::none();
      }, method_doc({"关闭PWM", ":return: None"}).c_str())
      .done();
}

// ---- PWM (PCA9685 channel) ------------------------------------------------------

const char* const kPwmDoc =
    "\n"
    "    Introduction:\n"
    "        树莓派中控制PWM波的类\n"
    "\n"
    "    Attributes:\n"
    "        duty:pwm波的占空比\n"
    "        freq:PWM波的频率\n"
    "    ";

// The controller counts the off time on a 12-bit scale, so the count falls
// as the duty cycle rises.
void send_duty(const Call& c) {
  py::handle self = c.self();
  // Worked values: duty 50 gives int((100 - 50) * 40.95) = int(2047.5) = 2047, duty 0 gives 4095
  // and duty 100 gives 0.
  py::object off = ctl::call_builtin(
      "int", (py::int_(100) - self.attr("duty")) * py::float_(40.95));
  // The channel comes from PWM2GPIO, and the on-count is always 0.
  self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, off);
}

void define_pwm(ctl::Module& m, py::tuple base) {
  m.cls("PWM", base, kPwmDoc)
      .def("__init__", {arg("pwm_io").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        // Each PWM instance makes its own PCA9685 object.
        py::setattr(self, "_PWM__pw", c.global("Adafruit_PCA9685").attr("PCA9685")());
        py::setattr(self, "_PWM__io_pwm", pin_of(c, "PWM2GPIO", c[1]));
        py::setattr(self, "duty", py::int_(50));
        // freq starts at 262 but reaches the controller only through change_freq.
        py::setattr(self, "freq", py::int_(262));
        return py::none();
      }, method_doc({"初始化PWM类", ":param pwm_io: PWM口的编号，0-3共四个口，整数"}).c_str())
      .def("pwm_start", {}, [](Call& c) {
        send_duty(c);
        return py::none();
      }, method_doc({"开始输出PWM波", ":return: None"}).c_str())
      .def("change_duty", {arg("duty").ann(int_ann())}, [](Call& c) {
        py::setattr(c.self(), "duty", c[1]);
        send_duty(c);
        return py::none();
      }, method_doc({"改变输出的占空比", ":param duty: PWM波的占空比，整数", ":return: None"})
             .c_str())
      .def("change_freq", {arg("freq").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        py::setattr(self, "freq", c[1]);
        self.attr("_PWM__pw").attr("set_pwm_freq")(self.attr("freq"));
        return py::none();
      }, method_doc({"改变输出的频率", ":param freq: PWM波的频率，整数", ":return: None"})
             .c_str())
      .def("pwm_stop", {}, [](Call& c) {
        py::handle self = c.self();
        // 4095 is what send_duty would send for a duty of 0. duty itself is left unchanged, so
        // pwm_start afterwards resumes the stored duty.
        self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, 4095);
        return py::none();
      }, method_doc({"停止输出PWM波", ":return: None"}).c_str())
      .done();
}

// ---- CSB (ultrasonic) --------------------------------------------------------------

const char* const kCsbDoc =
    "\n"
    "    Introduction:\n"
    "        这是用来控制超声波的类，超声波接口有1，2共两个接口\n"
    "\n"
    "    Attributes:\n"
    "        dis:通过超声波计算出的距离\n"
    "\n"
    "    Examples:\n"
    "    ";

void define_csb(ctl::Module& m, py::tuple base) {
  m.cls("CSB", base, kCsbDoc)
      .def("__init__", {arg("uw_num").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        // UW_IO maps each port to [trig, echo]. With the table built at import, ports 1 and 2 work
        // and any other port raises KeyError.
        py::setattr(self, "_CSB__trig_p", py::object(c.global("UW_IO")[c[1]])[py::int_(0)]);
        py::setattr(self, "_CSB__echo_p", py::object(c.global("UW_IO")[c[1]])[py::int_(1)]);
        py::setattr(self, "dis", py::int_(0));
        c.global("GPIO", "setup")(self.attr("_CSB__trig_p"), c.global("GPIO", "OUT"));
        c.global("GPIO", "setup")(self.attr("_CSB__echo_p"), c.global("GPIO", "IN"));
        return py::none();
      }, method_doc({"初始化CSB类", ":param uw_num: 超声波的接口编号，整数，例如1"}).c_str())
      .def("__sent_t_pulse", {}, [](Call& c) {
        py::object trig = c.self().attr("_CSB__trig_p");
        c.global("GPIO", "output")(trig, 0);
        // The trigger is held low for 0.2 ms, raised for 0.1 ms, then dropped again; these are
        // lower bounds, since time.sleep may take longer.
        sleep(c, 0.0002);
        c.global("GPIO", "output")(trig, 1);
        sleep(c, 0.0001);
        c.global("GPIO", "output")(trig, 0);
        return py::none();
      }, method_doc({"开始发送超声波", ":return: None"}).c_str())
      .def("__wait_for_e",
           {arg("value").ann(ctl::builtin("bool")), arg("timeout").ann(int_ann())},
           [](Call& c) {
             // Bounded by a count of polls, not by time, so a missing echo ends too.
             py::object count = py::reinterpret_borrow<py::object>(c[2]);
             // Each poll checks signals first, so Ctrl-C ends even a long wait. The loop ends when
             // the echo pin equals value or the count reaches 0, and which of the two happened is
             // not reported.
             for (;;) {
               ctl::check_signals();
               py::object level = c.global("GPIO", "input")(c.self().attr("_CSB__echo_p"));
               if (!(ctl::compare(level, c[1], Py_NE) && ctl::compare(count, py::int_(0), Py_GT)))
                 break;
               // One less per poll: the 10000 that get_distance passes allows at most 10001 reads.
               count = count - py::int_(1);
             }
             return py::none();
           },
           method_doc({"必要的时延", ":param value: 等待的电平，布尔值",
                       ":param timeout: 毫秒级时延", ":return:"})
               .c_str())
      .def("get_distance", {}, [](Call& c) {
        py::handle self = c.self();
        // get_distance reaches the two helpers by their mangled names. The first wait lets the
        // echo go high, and the clock is read only after it.
        self.attr("_CSB__sent_t_pulse")();
        self.attr("_CSB__wait_for_e")(true, 10000);
        py::object start = c.global("time").attr("time")();
        self.attr("_CSB__wait_for_e")(false, 10000);
        py::object finish = c.global("time").attr("time")();
        // The time between the two clock readings stands for the echo's length; after a wait that
        // ran out, it is just the time spent.
        py::object pulse_len = finish - start;
        // Seconds divided by 0.000058 give centimetres: a 0.00116 s echo gives 20.0, rounded to 2
        // places, so dis becomes the text "20.0cm".
        py::object distance_cm = pulse_len / py::float_(0.000058);
        distance_cm = ctl::call_builtin("round", distance_cm, 2);
        py::setattr(self, "dis", py::str(distance_cm) + py::str("cm"));
        return py::none();
      }, method_doc({"通过传感器返回值进行计算", ":return: None"}).c_str())
      .done();
}

// ---- Beep and Led ------------------------------------------------------------------

const char* const kBeepDoc =
    "\n"
    "    Introduction:\n"
    "        这是控制有源蜂鸣器的类\n"
    "\n"
    "    Attributes:\n"
    "    ";

const char* const kLedDoc =
    "\n"
    "    Introduction:\n"
    "        这是控制Led灯亮灭的类\n"
    "\n"
    "    Attributes:None\n"
    "\n"
    "    Example:\n"
    "    ";

// Drives the private pin field of an output device.
void drive(const Call& c, const char* field, const char* level) {
  // The pin is read from self by its mangled field name, so the Beep and Led methods share this
  // code.
  c.global("GPIO", "output")(c.self().attr(field), c.global("GPIO", level));
}

// The constructor of an output device: claims the pin and drives its rest level.
void claim_output(const Call& c, const char* field, const char* level) {
  // The pin comes from IO2GPIO, is set up as an output, and is driven to the level the caller
  // passes before __init__ returns.
  py::setattr(c.self(), field, pin_of(c, "IO2GPIO", c[1]));
  c.global("GPIO", "setup")(c.self().attr(field), c.global("GPIO", "OUT"));
  drive(c, field, level);
}

void define_beep(ctl::Module& m, py::tuple base) {
  // The beeper is active low: it sounds while its pin is low.
  m.cls("Beep", base, kBeepDoc)
      .def("__init__", {arg("beep_io").ann(int_ann())}, [](Call& c) {
        // HIGH at start keeps the active-low beeper silent.
        claim_output(c, "_Beep__gpio", "HIGH");
        return py::none();
      }, method_doc({"初始化 Beep 类", ":param beep_io: 蜂鸣器所用的IO口，整数"}).c_str())
      .def("open_b", {}, [](Call& c) {
        drive(c, "_Beep__gpio", "LOW");
        return py::none();
      }, method_doc({"打开蜂鸣器", ":return: None"}).c_str())
      .def("close_b", {}, [](Call& c) {
        drive(c, "_Beep__gpio", "HIGH");
        return py::none();
      }, method_doc({"关闭蜂鸣器", ":return: None"}).c_str())
      .def("beep_s", {arg("seconds").ann(int_ann())}, [](Call& c) {
        drive(c, "_Beep__gpio", "LOW");
        // The raw argument goes to time.sleep, so a float such as 0.5 works as well as the int the
        // annotation names.
        c.global("time").attr("sleep")(c[1]);
        drive(c, "_Beep__gpio", "HIGH");
        return py::none();
      }, method_doc({"设置蜂鸣器响的时间", ":param seconds: 蜂鸣器响的时间，单位秒，整数",
                     ":return:"})
             .c_str())
      .done();
}

void define_led(ctl::Module& m, py::tuple base) {
  m.cls("Led", base, kLedDoc)
      .def("__init__", {arg("led_io").ann(int_ann())}, [](Call& c) {
        // Led starts with its pin HIGH, the level openled drives; for Beep, HIGH is the silent
        // level.
        claim_output(c, "_Led__gpio", "HIGH");
        return py::none();
      }, method_doc({"初始化 Led 类", ":param led_io: Led灯所用的IO口，整数"}).c_str())
      .def("openled", {}, [](Call& c) {
        drive(c, "_Led__gpio", "HIGH");
        return py::none();
      }, method_doc({"打开led灯", ":return: None"}).c_str())
      .def("closeled", {}, [](Call& c) {
        drive(c, "_Led__gpio", "LOW");
        return py::none();
      }, method_doc({"关闭led灯", ":return: None"}).c_str())
      .done();
}

// ---- TempHump ------------------------------------------------------------------------

const char* const kTempHumpDoc =
    "\n"
    "    Introduciton:\n"
    "        这是用来控制温湿度传感器的类\n"
    "\n"
    "    Attributes:\n"
    "        temperature:若读取成功，读取到的温度值\n"
    "        humidity:若读取成功，读取到的湿度值\n"
    "        data: 读取成功与否的反馈值\n"
    "\n"
    "    Example:\n"
    "    ";

void define_temp_hump(ctl::Module& m, py::tuple base) {
  m.cls("TempHump", base, kTempHumpDoc)
      .def("__init__", {arg("t_h_io").ann(int_ann())}, [](Call& c) {
        py::handle self = c.self();
        py::setattr(self, "_TempHump__gpio", pin_of(c, "IO2GPIO", c[1]));
        c.global("GPIO", "setup")(self.attr("_TempHump__gpio"), c.global("GPIO", "IN"));
        // The first values are texts. After a failed read, temperature and humidity keep their
        // last good values.
        py::setattr(self, "temperature", py::str("none"));
        py::setattr(self, "humidity", py::str("none"));
        py::setattr(self, "data", py::str("None"));
        return py::none();
      }, method_doc({"初始化TenpHump类", ":param t_h_io: 温湿度传感器所用的IO口，整数"}).c_str())
      .def("getTemp_Humi", {}, [](Call& c) {
        py::handle self = c.self();
        py::object dht = c.global("Adafruit_DHT");
        py::object tmp = dht.attr("DHT11");
        // The result of read_retry is taken as a pair, humidity first; anything but exactly two
        // items raises ValueError from unpack.
        auto got = ctl::unpack(c.global("Adafruit_DHT").attr("read_retry")(tmp, self.attr("_TempHump__gpio")), 2);
        py::object humi = got[0], temp = got[1];
        // `== None` rather than an identity test, so any value that compares equal to None also
        // counts as a failed read.
        if (eq(temp, py::none()) || eq(humi, py::none())) {
          py::setattr(self, "data", py::str("获取温湿度失败"));
        } else {
          py::setattr(self, "data", py::str("获取温度成功"));
          // Stored as text with its unit: 23.0 becomes "23.0℃".
          py::setattr(self, "temperature", py::str(temp) + py::str("℃"));
          py::setattr(self, "humidity", py::str(humi) + py::str("%"));
        }
        return py::none();
      }, method_doc({"获取温湿度传感器返回的数值", ":return: None"}).c_str())
      .done();
}

// ---- HongWai (infrared) ------------------------------------------------------------

const char* const kHongWaiDoc =
    "\n"
    "    Introduction:\n"
    "        这是用来调用红外传感器的类\n"
    "\n"
    "    Attributes:\n"
    "        data:红外传感器的返回值，整数类型\n"
    "        data_str:是否被遮挡，字符类型\n"
    "\n"
    "    Example:\n"
    "    ";

void define_hong_wai(ctl::Module& m, py::tuple base) {
  m.cls("HongWai", base, kHongWaiDoc)
      .def("__init__", {arg("ir_io")}, [](Call& c) {
        py::handle self = c.self();
        py::setattr(self, "_HongWai__gpio", pin_of(c, "IO2GPIO", c[1]));
        c.global("GPIO", "setup")(self.attr("_HongWai__gpio"), c.global("GPIO", "IN"));
        py::setattr(self, "data", py::int_(0));
        py::setattr(self, "data_str", py::str("无遮挡"));
        return py::none();
      }, method_doc({"初始化HongWai类", ":param ir_io: 红外传感器所用的IO口，整数"}).c_str())
      .def("get_return", {}, [](Call& c) {
        py::handle self = c.self();
        // Unlike Io, both states also set data_str, and a reading of -1 leaves both fields as they
        // were.
        int level = debounced_read(c, self.attr("_HongWai__gpio"));
        if (level == 0) {
          py::setattr(self, "data", py::int_(0));
          py::setattr(self, "data_str", py::str("无遮挡"));
        } else if (level == 1) {
          py::setattr(self, "data_str", py::str("有遮挡"));
          py::setattr(self, "data", py::int_(1));
          sleep(c, 0.01);
        }
        return py::none();
      }, method_doc({"开始获取红外的返回值", ":return: None"}).c_str())
      .done();
}

// ---- servo ---------------------------------------------------------------------------

// One pulse burst: the waveform is not held between bursts.
void burst(const Call& c, py::handle duty, double closing_pause) {
  // Reads self.p each time: the GPIO.PWM object that __init__ made at 50 Hz.
  py::object p = c.self().attr("p");
  // Starting at duty 0, pulsing for 10 ms and going back to 0 sends the position as a short burst
  // instead of holding it; closing_pause follows the burst.
  p.attr("start")(0);
  sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(duty);
  sleep(c, 0.01);
  p.attr("ChangeDutyCycle")(0);
  sleep(c, closing_pause);
}

py::object duty_of_angle(py::handle angle) {
  // True division: angle 0 gives 2 + 180 / 18 = 12.0, angle 90 gives 7.0 and angle 180 gives 2.0,
  // so the duty falls as the angle grows.
  return py::int_(2) + (py::int_(180) - angle) / py::int_(18);
}

void define_servo(ctl::Module& m) {
  m.cls("servo")
      .def("__init__", {arg("pin")}, [](Call& c) {
        py::handle self = c.self();
        py::setattr(self, "servo_io", pin_of(c, "IO2GPIO", c[1]));
        // Cleaning the pin first drops any earlier setup of it, such as one made by another servo
        // on the same port.
        c.global("GPIO", "cleanup")(self.attr("servo_io"));
        c.global("GPIO", "setup")(self.attr("servo_io"), c.global("GPIO", "OUT"));
        // fa holds the text "True" or "False", not a bool, because it is used as a key into dic.
        py::setattr(self, "fa", py::str("False"));
        py::setattr(self, "p", c.global("GPIO", "PWM")(self.attr("servo_io"), 50));
        // angle stays None until init_servo runs; a turn before that raises TypeError at curr -
        // angle1.
        py::setattr(self, "angle", py::none());
        py::dict dic;
        dic["True"] = py::str("已经打开到");
        dic["False"] = py::str("当前角度为");
        py::setattr(self, "dic", dic);
        return py::none();
      })
      .def("init_servo", {}, [](Call& c) {
        py::int_ angle(0);
        // Drives to 0 degrees (duty 12.0) and records that angle, with a 0.1 s pause after the
        // burst.
        burst(c, duty_of_angle(angle), 0.1);
        py::setattr(c.self(), "angle", angle);
        return py::none();
      })
      .def("turn", {arg("flage"), arg("angle1"), arg("delta")}, [](Call& c) -> py::object {
        py::handle self = c.self(), flage = c[1], angle1 = c[2], delta = c[3];
        // Accepts 0 to 180 inclusive. Outside that range it prints and returns False; every other
        // path returns None.
        if (ctl::compare(py::int_(180), angle1, Py_LT) ||
            ctl::compare(angle1, py::int_(0), Py_LT)) {
          ctl::print(c, py::str("输入错误"));
          return py::object(py::bool_(false));
        }
        py::object abs = ctl::builtin("abs");
        py::object curr = self.attr("angle");
        py::object diff = abs(curr - angle1);
        const bool open = eq(flage, py::str("open"));
        const bool close = !open && eq(flage, py::str("close"));
        // Worked case: from angle 0, turn("open", 90, 30) sends bursts at 0, 30 and 60 while curr
        // steps to 30, 60 and 90. diff falls 90, 60, 30, 0, and the loop stops with angle 90. A
        // remaining gap smaller than delta is not driven.
        while (ctl::compare(diff, delta, Py_GE)) {
          ctl::check_signals();
          // The burst goes out for curr before it steps, so each pass drives the angle the
          // previous pass reached.
          burst(c, duty_of_angle(curr), 0.01);
          py::object before = curr;
          if (open) {
            // Opening toward a smaller angle is refused after the first burst: fa becomes "False"
            // and curr stays where it was.
            if (ctl::compare(curr, angle1, Py_GT)) {
              ctl::print(c, py::str("输入角度小于之前角度！"));
              py::setattr(self, "fa", py::str("False"));
              break;
            }
            py::setattr(self, "fa", py::str("True"));
            curr = curr + delta;
          } else if (close) {
            if (ctl::compare(curr, angle1, Py_LT)) {
              ctl::print(c, py::str("输入角度大于之前角度!"));
              py::setattr(self, "fa", py::str("False"));
              break;
            }
            py::setattr(self, "fa", py::str("True"));
            curr = curr - delta;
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
        // The angle reached is kept even when the loop ended early, and the next turn starts from
        // it.
        py::setattr(self, "angle", curr);
        py::object prefix = py::object(self.attr("dic"))[self.attr("fa")];
        py::object angle_text = py::str(self.attr("angle"));
        // A flage other than "open" or "close" sends at most one burst at the current angle, moves
        // curr nowhere and prints nothing.
        if (open)
          ctl::print(c, prefix + angle_text + py::str("度"));
        else if (close)
          ctl::print(c, prefix + py::str("到") + angle_text + py::str("度"));
        return py::none();
      })
      .done();
}

// ---- Mecanum_wheel ---------------------------------------------------------------------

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
  // Two's complement in 16 bits: -100 becomes 65436, which append_split sends as 255 and 156.
  if (ctl::compare(v, py::int_(0), Py_LT)) return py::int_(65536) + v;
  return py::reinterpret_borrow<py::object>(v);
}

void append_split(py::list& bytes, py::handle v) {
  // True division, then int() cuts toward zero: 300 gives 1 and 44, and the float 10.0 gives 0 and
  // 10.
  bytes.append(ctl::call_builtin("int", v / py::int_(256)));
  bytes.append(ctl::call_builtin("int", ctl::mod(v, py::int_(256))));
}

py::object command(const Call& c, long fb, long lr, long tn) {
  // Goes through self.car_contr, so the skipping of repeats and the remembered values apply to
  // every motion.
  return c.self().attr("car_contr")(fb, lr, tn);
}

py::object command(const Call& c, py::handle fb, py::handle lr, py::handle tn) {
  return c.self().attr("car_contr")(fb, lr, tn);
}

bool sensors_read(py::handle self, long left, long right) {
  // Compares the data that each HongWai last stored with the given ints.
  return eq(self.attr("hw_l").attr("data"), left) && eq(self.attr("hw_r").attr("data"), right);
}

void define_motions(ctl::ClassBuilder& cls) {
  // One int 0, shared by the motion lambdas, which capture it by value.
  const py::int_ zero(0);
  cls.def("car_stop", {}, [](Call& c) {
    // A command differing from the stop first, so that the stop frame always goes out.
    command(c, 10, 0, 0);
    // Without the first command, a stop right after import would be skipped, because old_fb,
    // old_lr and old_tn start at 0.
    command(c, 0, 0, 0);
    return py::none();
  });
  cls.def("car_go", {arg("speed")}, [zero](Call& c) {
    command(c, c[1], zero, zero);
    return py::none();
  });
  cls.def("car_back", {arg("speed")}, [zero](Call& c) {
    // -c[1] is Python negation of the argument, so car_back(200) sends -200, which goes out as
    // 65336.
    command(c, -c[1], zero, zero);
    return py::none();
  });
  cls.def("car_across_l", {arg("speed")}, [zero](Call& c) {
    command(c, zero, -c[1], zero);
    return py::none();
  });
  cls.def("car_across_r", {arg("speed")}, [zero](Call& c) {
    command(c, zero, c[1], zero);
    return py::none();
  });
  cls.def("car_turn_l", {arg("speed")}, [zero](Call& c) {
    // The turning speed is the given speed over 12 by true division: 120 gives 10.0 in the frame's
    // turn field.
    py::object speed = c[1] / py::int_(12);
    command(c, zero, zero, speed);
    return py::none();
  });
  cls.def("car_turn_r", {arg("speed")}, [zero](Call& c) {
    py::object speed = c[1] / py::int_(12);
    command(c, zero, zero, -speed);
    return py::none();
  });
  cls.def("car_parallel_L_F", {arg("speed")}, [zero](Call& c) {
    // The diagonals fill the forward and sideways fields with equal size: car_parallel_L_F(100)
    // sends fb 100 and lr -100.
    command(c, c[1], -c[1], zero);
    return py::none();
  });
  cls.def("car_parallel_R_F", {arg("speed")}, [zero](Call& c) {
    command(c, c[1], c[1], zero);
    return py::none();
  });
  cls.def("car_parallel_L_B", {arg("speed")}, [zero](Call& c) {
    command(c, -c[1], -c[1], zero);
    return py::none();
  });
  cls.def("car_parallel_R_B", {arg("speed")}, [zero](Call& c) {
    command(c, -c[1], c[1], zero);
    return py::none();
  });
  cls.def("car_circle_L", {arg("speed"), arg("radius")}, [zero](Call& c) {
    // w = 110 * speed / radius / 12, so speed 200 and radius 500 give 44.0 / 12, about 3.67. Speed
    // and w are printed first as one tuple. A radius of 0 raises ZeroDivisionError.
    py::object w = py::int_(110) * c[1] / c[2] / py::int_(12);
    ctl::print(c, {c[1], w});
    command(c, c[1], zero, w);
    return py::none();
  });
  cls.def("car_circle_R", {arg("speed"), arg("radius")}, [zero](Call& c) {
    // car_circle_R negates the same w and prints nothing.
    py::object w = -(py::int_(110) * c[1] / c[2]) / py::int_(12);
    command(c, c[1], zero, w);
    return py::none();
  });
}

void define_mecanum_wheel(ctl::Module& m) {
  auto cls = m.cls("Mecanum_wheel");
  cls.def("__init__", {}, [](Call& c) {
    py::handle self = c.self();
    // pyserial opens the port when the Serial object is made with a port; uart_init reopens it
    // only if it was closed.
    py::setattr(self, "ser", c.global("serial").attr("Serial")("/dev/ttyAMA0", 115200));
    py::setattr(self, "dec", py::str("none"));
    py::setattr(self, "contr_fb", py::int_(0));
    py::setattr(self, "contr_lr", py::int_(0));
    py::setattr(self, "contr_tn", py::int_(0));
    py::setattr(self, "came", py::int_(0));
    // Warnings are turned off, then pins 0 and 1 are set up as inputs in whatever numbering mode
    // GPIO is in.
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
    // Reads and prints until Ctrl-C. That KeyboardInterrupt is swallowed and the port closed; any
    // other error goes on and skips the close.
    try {
      if (eq(self.attr("ser").attr("is_open"), py::bool_(false))) self.attr("ser").attr("open")();
      for (;;) {
        ctl::check_signals();
        py::object count = self.attr("ser").attr("inWaiting")();
        if (ctl::compare(count, py::int_(0), Py_NE)) {
          py::object recv = self.attr("ser").attr("read")(count);
          ctl::print(c, recv);
        }
        // Whatever arrived after the count was read is dropped before the 0.1 s pause.
        self.attr("ser").attr("flushInput")();
        sleep(c, 0.1);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    py::object ser = self.attr("ser");
    if (ctl::compare(ser, py::none(), Py_NE)) ser.attr("close")();
    return py::none();
  });

  define_motions(cls);

  cls.def("car_contr", {arg("contr_fb", 0), arg("contr_lr", 0), arg("contr_tn", 0)},
          [](Call& c) {
            py::handle fb = c[1], lr = c[2], tn = c[3];
            // A command equal in all three fields to the last one sent returns without writing.
            // old_fb, old_lr and old_tn are module globals, so every Mecanum_wheel shares this
            // memory.
            if (!ctl::compare(fb, c.global("old_fb"), Py_NE) &&
                !ctl::compare(lr, c.global("old_lr"), Py_NE) &&
                !ctl::compare(tn, c.global("old_tn"), Py_NE))
              return py::none();
            py::object wfb = wire_value(fb);
            py::object wlr = wire_value(lr);
            py::object wtn = wire_value(tn);
            py::list bytes;
            // The frame is 4 fixed leading bytes, then fb, tn and lr as high and low bytes (in
            // that order, not the argument order), then 3 fixed bytes and a checksum: 14 bytes,
            // matching the 14 %c.
            for (int b : {0x55, 0x0E, 0x01, 0x01}) bytes.append(b);
            append_split(bytes, wfb);
            append_split(bytes, wtn);
            append_split(bytes, wlr);
            for (int b : {0x00, 0x00, 0x01}) bytes.append(b);
            py::object k = py::int_(0);
            // The checksum is the sum of the 13 bytes before it, modulo 256. The floats from
            // car_turn_* and car_circle_* were already cut by int() in append_split, so every item
            // here is an int.
            for (auto b : bytes) k = ctl::mod(k + b, py::int_(256));
            bytes.append(k);
            // %c refuses an entry outside 0..255 with OverflowError.
            py::object contr_law =
                ctl::mod(py::bytes("%c%c%c%c%c%c%c%c%c%c%c%c%c%c"), py::tuple(bytes));
            py::dict g = c.globals();
            try {
              c.self().attr("ser").attr("write")(contr_law);
            } catch (py::error_already_set& e) {
              // Ctrl-C inside the write may land after the bytes left: what
              // the controller holds is unknown, so the next command goes out
              // whatever it is, a stop included.
              if (e.matches(PyExc_KeyboardInterrupt)) g["old_fb"] = py::none();
              throw;
            }
            // Remembered only once the controller has it: a failed call must
            // not make its own retry look like a repeat.
            g["old_fb"] = fb;
            g["old_lr"] = lr;
            g["old_tn"] = tn;
            // A 5 ms pause follows each frame that went out; a skipped repeat returns without it.
            sleep(c, 0.005);
            return py::none();
          },
          kCarContrDoc);

  cls.def("xunxian", {arg("io_l"), arg("io_r")}, [](Call& c) {
    py::handle self = c.self();
    // HongWai is looked up among the module globals; both sensors are made anew at every call and
    // kept on self.
    py::setattr(self, "hw_l", c.global("HongWai")(c[1]));
    py::setattr(self, "hw_r", c.global("HongWai")(c[2]));
    try {
      for (;;) {
        ctl::check_signals();
        self.attr("hw_l").attr("get_return")();
        self.attr("hw_r").attr("get_return")();
        // came is 0 while following and is set to 1 only by the (0, 0) stop.
        py::setattr(self, "came", py::int_(0));
        // Each pass reads both sensors before any test, so at most one of the four cases matches.
        // (1,1) goes forward at 300, (0,1) forward turning -30, and (1,0) back at -300 turning 30.
        if (sensors_read(self, 1, 1)) command(c, 300, 0, 0);
        if (sensors_read(self, 0, 1)) command(c, 300, 0, -30);
        if (sensors_read(self, 1, 0)) command(c, -300, 0, 30);
        // (0, 0) is the only way out without an error: the stop is sent and came set to 1.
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
      // take its place. An interrupt can land after a frame went out but
      // before it was remembered, so the stop is sent even when the memory
      // already holds it.
      ctl::cleanup([&] {
        py::dict g = c.globals();
        // A borrowed pointer, null when old_fb is missing. reinterpret_borrow takes its own
        // reference, so the old value survives the assignment of None below.
        PyObject* held = PyDict_GetItemString(g.ptr(), "old_fb");
        py::object fb = py::reinterpret_borrow<py::object>(held);
        try {
          // None differs from every number, so car_contr cannot skip this stop as a repeat.
          g["old_fb"] = py::none();
          command(c, 0, 0, 0);
        } catch (ctl::forced_unwind&) {
          throw;
        } catch (...) {
          // The stop did not go out: the memory must not claim it did.
          PyObject* now = PyDict_GetItemString(g.ptr(), "old_fb");
          // Restored only while old_fb is still the None set above; once car_contr has stored fb,
          // that records a frame that went out.
          if (now == Py_None) {
            if (fb)
              g["old_fb"] = fb;
            else if (PyDict_DelItemString(g.ptr(), "old_fb") < 0)
              PyErr_Clear();
          }
          throw;
        }
      });
      // The error that ended the loop goes on; cleanup drops the stop's own error unless a Ctrl-C
      // arrived during it.
      throw;
    }
  });

  cls.done();
}

}  // namespace

CTL_MODULE(gpio, module) {
  module.doc() = "\n这是用来控制硬件的源码程序\n";
  ctl::Module m(module);
  m.set("time", m.import("time"));
  m.set("sys", m.import("sys"));
  m.set("system_platform", m.get("sys").attr("platform"));
  // contains is a substring test, so on any platform whose sys.platform contains "win" the
  // hardware modules are not imported, and the classes fail once they reach GPIO.
  if (!ctl::contains(m.get("system_platform"), py::str("win"))) {
    m.set("serial", m.import("serial"));
    m.set("Adafruit_DHT", m.import("Adafruit_DHT"));
    m.set("GPIO", m.import("RPi.GPIO"));
    m.set("Adafruit_PCA9685", m.import("Adafruit_PCA9685"));
    py::object gpio = m.get("GPIO");
    // BCM numbering for the pins in IO2GPIO and UW_IO, set once at import.
    gpio.attr("setmode")(gpio.attr("BCM"));
    m.get("GPIO").attr("setwarnings")(false);
  }
  // The memory that car_contr compares against starts at 0 in all three fields, so a first (0, 0,
  // 0) is skipped.
  m.set("old_fb", py::int_(0));
  m.set("old_lr", py::int_(0));
  m.set("old_tn", py::int_(0));

  py::dict io2gpio;
  const int bcm[] = {16, 12, 25, 24, 22, 23, 27, 17, 4};
  // Ports 0 to 8 map, in order, to the BCM pins listed.
  for (int port = 0; port < 9; ++port) io2gpio[py::int_(port)] = py::int_(bcm[port]);
  m.set("IO2GPIO", io2gpio);
  py::dict pwm2gpio;
  // PWM ports 0 to 3 map to the same numbers, which send_duty passes as the controller channel.
  for (int port = 0; port < 4; ++port) pwm2gpio[py::int_(port)] = py::int_(port);
  m.set("PWM2GPIO", pwm2gpio);
  py::dict uw_io;
  const int uw_pins[2][2] = {{5, 6}, {13, 19}};
  for (int port = 1; port <= 2; ++port) {
    py::list trig_echo;
    // Each ultrasonic port gets a two-item list: trigger pin, then echo pin.
    trig_echo.append(uw_pins[port - 1][0]);
    trig_echo.append(uw_pins[port - 1][1]);
    uw_io[py::int_(port)] = trig_echo;
  }
  m.set("UW_IO", uw_io);

  // Most classes derive from the builtin object, found as builtin() finds it; servo and
  // Mecanum_wheel are made without a base tuple.
  py::tuple base = py::make_tuple(ctl::builtin("object"));
  define_io(m, base);
  define_io_to_pwm(m, base);
  define_pwm(m, base);
  define_csb(m, base);
  define_beep(m, base);
  define_led(m, base);
  define_temp_hump(m, base);
  define_hong_wai(m, base);
  define_servo(m);
  define_mecanum_wheel(m);
}
