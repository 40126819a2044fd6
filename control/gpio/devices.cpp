// The devices of the expansion board: a port read or driven by hand (Io), a
// port driven as software PWM (IoToPwm), a channel of the board's PCA9685 PWM
// controller (PWM), the ultrasonic sensor (CSB), the beeper and the LED, the
// temperature and humidity sensor (TempHump) and the infrared sensor (HongWai).
#include "gpio.h"

namespace gpio {

namespace {

// Binds the private pin field of a device to the port given as `param` and
// sets the pin up as GPIO.<mode> ("IN" or "OUT").
void claim(const Call& c, const char* field, const char* param, const char* mode) {
  // The pin is looked up through pin_of in the IO2GPIO table, so `param` must name a port the
  // table holds (0 to 8). The field is stored first because setup reads it back from self.
  py::handle self = c.self();
  py::setattr(self, field, pin_of(c, "IO2GPIO", c.arg(param)));
  c.global("GPIO", "setup")(self.attr(field), c.global("GPIO", mode));
}

// The debounced read: a low level must be seen twice 10 ms apart, a high one
// is taken at once. 1: high (the caller sets its fields, then pauses 10 ms);
// 0: low; -1: a short low, ignored.
int debounced_read(const Call& c, py::handle pin) {
  // A non-zero first read returns 1 with no wait, so only a low level costs the 10 ms pause. For
  // example, reads of 0 then 1 give -1, and reads of 0 then 0 give 0.
  py::object first = c.global("GPIO", "input")(pin);
  if (!ctl::eq(first, 0)) return 1;
  ctl::sleep(c, 0.01);
  py::object second = c.global("GPIO", "input")(pin);
  return ctl::eq(second, 0) ? 0 : -1;
}

// Calls GPIO.<fn>([pin,] GPIO.<word>) for the word that `word` names; other
// words do nothing.
py::object by_word(const Call& c, const char* param, const char* fn, py::handle pin,
                   std::initializer_list<const char*> words) {
  // Words are matched by equality with their text, so case counts. "bcm" matches none of the
  // words, and the call returns None having done nothing.
  py::handle word = c.arg(param);
  for (const char* w : words) {
    if (!ctl::eq(word, py::str(w))) continue;
    // A null `pin` selects the one-argument form, as setmode needs. Otherwise the pin goes first,
    // as setup and output take it.
    if (pin)
      c.global("GPIO", fn)(pin, c.global("GPIO", w));
    else
      c.global("GPIO", fn)(c.global("GPIO", w));
    // At most one GPIO call is made per invocation, because the loop stops at the first match.
    break;
  }
  return py::none();
}

// A setter of the PWM classes: keeps the argument `param` as the field
// `field`, then hands the field to self.<device>.<method>(...).
py::object keep_and_apply(const Call& c, const char* field, const char* param, const char* device,
                          const char* method) {
  py::handle self = c.self();
  // The field is stored before the device call, so if that call raises, the field already holds
  // the new value.
  py::setattr(self, field, c.arg(param));
  // The device is read from self each time, so the field it names must already exist. For IoToPwm,
  // only start creates it.
  self.attr(device).attr(method)(self.attr(field));
  return py::none();
}

// The controller counts the off time on a 12-bit scale, so the count falls
// as the duty cycle rises.
py::object send_duty(const Call& c) {
  py::handle self = c.self();
  // Worked through: duty 50 gives (100 - 50) * 40.95 = 2047.5, which int cuts to 2047. Duty 100
  // gives 0, and duty 0 gives 4095.
  py::object off =
      ctl::call_builtin("int", (py::int_(100) - self.attr("duty")) * py::float_(40.95));
  // The on count passed is always 0, so the pulse begins at count 0 of the cycle and only the off
  // count varies with duty.
  self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, off);
  return py::none();
}

// Drives the private pin field of an output device to GPIO.<level>.
py::object drive(const Call& c, const char* field, const char* level) {
  // The level is the GPIO constant looked up by name, so "HIGH" resolves to GPIO.HIGH.
  c.global("GPIO", "output")(c.self().attr(field), c.global("GPIO", level));
  return py::none();
}

// The constructor of an output device: claims the pin and drives it high,
// its rest level.
py::object claim_output(const Call& c, const char* field, const char* param) {
  claim(c, field, param, "OUT");
  // Driving the pin right after setup fixes its level before any other method of the device runs.
  return drive(c, field, "HIGH");
}

// The base every device class names: object.
py::tuple object_base() { return py::make_tuple(ctl::builtin("object")); }

}  // namespace

// Each class with its docstring, then its methods in the order of the class
// body, with their parameters.

void def_io(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduction:", "    Io类是用来调用拓展板上面IO口进行输入输出读取等操作的",
                      "", "Attributes:", "    io_num:IO口的编号，0-8"});
  auto cls = m.cls("Io", object_base(), doc.c_str());

  // The pin is only looked up here, not set up. It becomes an input or output only through
  // set_in_out, which must precede set_io_out and get_io_in.
  cls.def("__init__", {arg("io_num").ann(int_ann())}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "gpio_num", pin_of(c, "IO2GPIO", c.arg("io_num")));
    // ioin keeps 404 until get_io_in settles on a level of 0 or 1.
    py::setattr(self, "ioin", py::int_(404));
    // BCM numbering is chosen again here, which matches the numbers IO2GPIO yields.
    c.global("GPIO", "setmode")(c.global("GPIO", "BCM"));
    return py::none();
  }, method_doc({"初始化Io类", ":param io_num:扩展板上IO口的编号，整数"}).c_str());

  cls.def("set_io_mode", {arg("gpio_mode").str_ann()}, [](Call& c) {
    return by_word(c, "gpio_mode", "setmode", py::handle(), {"BCM", "BOARD"});
  }, method_doc({"设置GPIO的模式,bcm或者board",
                 ":param gpio_mode: 设置GPIO的模式，BCM或BOARD，字符", ":return: None"}).c_str());

  cls.def("set_in_out", {arg("in_or_out").str_ann()}, [](Call& c) {
    return by_word(c, "in_or_out", "setup", c.self().attr("gpio_num"), {"IN", "OUT"});
  }, method_doc({"设置GPIO是输入或者输出模式",
                 ":param in_or_out: 设置GPIO的输入或者输出模式，IN输入，OUT输出，字符",
                 ":return: None"}).c_str());

  cls.def("set_io_out", {arg("dian_ping").str_ann()}, [](Call& c) {
    return by_word(c, "dian_ping", "output", c.self().attr("gpio_num"), {"HIGH", "LOW"});
  }, method_doc({"设置GPIO输出高or低电平",
                 ":param dian_ping: GPIO输出高or低电平，HIGH高电平，LOW低电平，字符类型",
                 ":return: None"}).c_str());

  cls.def("get_io_in", {}, [](Call& c) {
    py::handle self = c.self();
    // A result of -1, meaning a low seen only once, leaves ioin at its previous value. Every path
    // through this method pauses about 10 ms.
    int level = debounced_read(c, self.attr("gpio_num"));
    if (level == 0) py::setattr(self, "ioin", py::int_(0));
    if (level == 1) {
      py::setattr(self, "ioin", py::int_(1));
      // This pause after a high matches the delay of the second read on a low, so every read costs
      // roughly the same time.
      ctl::sleep(c, 0.01);
    }
    return py::none();
  }, method_doc({"获取GPIO口的输入电平,通过self.ioin获取", ":return: None"}).c_str());

  cls.def("clean_io", {}, [](Call& c) {
    // cleanup given one pin releases only that pin, leaving the other ports as they are.
    c.global("GPIO", "cleanup")(c.self().attr("gpio_num"));
    return py::none();
  }, method_doc({"清理IO口", ":return: None"}).c_str());

  cls.done();
}

void def_io_to_pwm(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduction:", "    这是通过IO去控制PWM的类", "",
                      "Attributes:", "    freq: 输出的PWM频率，默认为50Hz",
                      "    duty：输出的PWM占空比，默认为50%", "",
                      "Example:", "    GPIO.setup(channel, GPIO.OUT)",
                      "    p = GPIO.PWM(channel, frequency)  # 创建PWM对象 create a PWM object",
                      "    p.start(dc)  # dc为占空比(0-100) start with duty cycle dc (0-100)",
                      "    p.ChangeFrequency(freq)  # 改变频率 change the frequency",
                      "    p.ChangeDutyCycle(dc)  # 改变占空比 change the duty cycle",
                      "    p.stop()  # 停止PWM stop the PWM"});
  auto cls = m.cls("IoToPwm", object_base(), doc.c_str());

  cls.def("__init__",
          {arg("io_num").ann(int_ann()), arg("freq", 50).ann(int_ann()),
           arg("duty", 50).ann(int_ann())},
          [](Call& c) {
    py::handle self = c.self();
    // The pin is set up as an output here, but no waveform exists until start.
    claim(c, "_IoToPwm__pwm_io", "io_num", "OUT");
    // freq and duty are only stored at construction; start reads both of them.
    py::setattr(self, "freq", c.arg("freq"));
    py::setattr(self, "duty", c.arg("duty"));
    return py::none();
  }, method_doc({"初始化IoToPwm类", ":param io_num: 扩展板上IO口的编号，整数",
                 ":param freq: 输出的PWM频率，默认为50Hz，整数",
                 ":param duty: 输出的PWM占空比，默认为50%，整数"}).c_str());

  cls.def("start", {}, [](Call& c) {
    py::handle self = c.self();
    // Each call builds a new GPIO.PWM from the current freq and replaces the field. start must run
    // before set_duty or end, since only start creates the field they use.
    py::setattr(self, "_IoToPwm__io_to_pwm",
                c.global("GPIO", "PWM")(self.attr("_IoToPwm__pwm_io"), self.attr("freq")));
    self.attr("_IoToPwm__io_to_pwm").attr("start")(self.attr("duty"));
    return py::none();
  }, method_doc({"开始输出PWM", ":return: None"}).c_str());

  cls.def("set_freq", {arg("pwm_freq").ann(int_ann())}, [](Call& c) {
    // Only the field changes. A running waveform keeps its old frequency until start is called
    // again.
    py::setattr(c.self(), "freq", c.arg("pwm_freq"));
    return py::none();
  }, method_doc({"设置输出的PWM频率", ":param pwm_freq: PWM的频率，数字，例如50",
                 ":return: None"}).c_str());

  cls.def("set_duty", {arg("pwm_duty").ann(int_ann())}, [](Call& c) {
    return keep_and_apply(c, "duty", "pwm_duty", "_IoToPwm__io_to_pwm", "ChangeDutyCycle");
  }, method_doc({"设置或改变输出的PWM占空比",
                 ":param pwm_duty: PWM的占空比，输入范围0-100，数字，例如50",
                 ":return: None"}).c_str());

  cls.def("end", {}, [](Call& c) {
    // stop halts the waveform but leaves the object in the field; a later start replaces it with a
    // fresh one.
    c.self().attr("_IoToPwm__io_to_pwm").attr("stop")();
    return py::none();
  }, method_doc({"关闭PWM", ":return: None"}).c_str());

  cls.done();
}

void def_pwm(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduction:", "    树莓派中控制PWM波的类", "",
                      "Attributes:", "    duty:pwm波的占空比", "    freq:PWM波的频率"});
  auto cls = m.cls("PWM", object_base(), doc.c_str());

  cls.def("__init__", {arg("pwm_io").ann(int_ann())}, [](Call& c) {
    py::handle self = c.self();
    // Each PWM instance creates its own PCA9685 object.
    py::setattr(self, "_PWM__pw", c.global("Adafruit_PCA9685").attr("PCA9685")());
    // PWM2GPIO maps ports 0 to 3 onto the same numbers, so this field holds the controller
    // channel, not a BCM pin.
    py::setattr(self, "_PWM__io_pwm", pin_of(c, "PWM2GPIO", c.arg("pwm_io")));
    py::setattr(self, "duty", py::int_(50));
    // freq is only recorded here. The controller's frequency is set solely by change_freq, so 262
    // is never sent at construction.
    py::setattr(self, "freq", py::int_(262));
    return py::none();
  }, method_doc({"初始化PWM类", ":param pwm_io: PWM口的编号，0-3共四个口，整数"}).c_str());

  // pwm_start sends the stored duty, which is 50 unless change_duty has run.
  cls.def("pwm_start", {}, [](Call& c) { return send_duty(c); },
          method_doc({"开始输出PWM波", ":return: None"}).c_str());

  cls.def("change_duty", {arg("duty").ann(int_ann())}, [](Call& c) {
    py::setattr(c.self(), "duty", c.arg("duty"));
    // The duty is stored and sent at once, so change_duty also starts output even if pwm_start was
    // never called.
    return send_duty(c);
  }, method_doc({"改变输出的占空比", ":param duty: PWM波的占空比，整数", ":return: None"}).c_str());

  cls.def("change_freq", {arg("freq").ann(int_ann())},
          [](Call& c) { return keep_and_apply(c, "freq", "freq", "_PWM__pw", "set_pwm_freq"); },
          method_doc({"改变输出的频率", ":param freq: PWM波的频率，整数", ":return: None"}).c_str());

  cls.def("pwm_stop", {}, [](Call& c) {
    py::handle self = c.self();
    // 4095 is the off count send_duty computes for duty 0. The duty field is left untouched, so a
    // later pwm_start resumes at the stored duty.
    self.attr("_PWM__pw").attr("set_pwm")(self.attr("_PWM__io_pwm"), 0, 4095);
    return py::none();
  }, method_doc({"停止输出PWM波", ":return: None"}).c_str());

  cls.done();
}

void def_csb(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduction:", "    这是用来控制超声波的类，超声波接口有1，2共两个接口",
                      "", "Attributes:", "    dis:通过超声波计算出的距离", "", "Examples:"});
  auto cls = m.cls("CSB", object_base(), doc.c_str());

  cls.def("__init__", {arg("uw_num").ann(int_ann())}, [](Call& c) {
    py::handle self = c.self();
    py::handle port = c.arg("uw_num");
    // UW_IO maps port 1 or 2 to a [trig, echo] list, so index 0 is the trigger pin and index 1 the
    // echo pin. Any other port raises at the dict lookup.
    py::setattr(self, "_CSB__trig_p", py::object(c.global("UW_IO")[port])[py::int_(0)]);
    py::setattr(self, "_CSB__echo_p", py::object(c.global("UW_IO")[port])[py::int_(1)]);
    py::setattr(self, "dis", py::int_(0));
    // The trigger is driven and the echo is read back, hence output for one and input for the
    // other.
    c.global("GPIO", "setup")(self.attr("_CSB__trig_p"), c.global("GPIO", "OUT"));
    c.global("GPIO", "setup")(self.attr("_CSB__echo_p"), c.global("GPIO", "IN"));
    return py::none();
  }, method_doc({"初始化CSB类", ":param uw_num: 超声波的接口编号，整数，例如1"}).c_str());

  cls.def("__sent_t_pulse", {}, [](Call& c) {
    py::object trig = c.self().attr("_CSB__trig_p");
    // Low for 0.2 ms, then high for 0.1 ms, then low again: the trigger pulse is 0.1 ms wide.
    c.global("GPIO", "output")(trig, 0);
    ctl::sleep(c, 0.0002);
    c.global("GPIO", "output")(trig, 1);
    ctl::sleep(c, 0.0001);
    c.global("GPIO", "output")(trig, 0);
    return py::none();
  }, method_doc({"开始发送超声波", ":return: None"}).c_str());

  cls.def("__wait_for_e", {arg("value").ann(ctl::builtin("bool")), arg("timeout").ann(int_ann())},
          [](Call& c) {
    // Bounded by a count of polls, not by time, so a missing echo ends too.
    py::object count = py::reinterpret_borrow<py::object>(c.arg("timeout"));
    // Polling continues while the echo differs from `value` and count is above 0. Timeout 3 allows
    // at most four reads: the count falls 3, 2, 1, 0, and the fourth read then breaks out.
    py::handle value = c.arg("value");
    for (;;) {
      ctl::check_signals();
      py::object level = c.global("GPIO", "input")(c.self().attr("_CSB__echo_p"));
      if (!(ctl::compare(level, value, Py_NE) && ctl::compare(count, py::int_(0), Py_GT)))
        break;
      count = count - py::int_(1);
    }
    return py::none();
  }, method_doc({"必要的时延", ":param value: 等待的电平，布尔值",
                 ":param timeout: 毫秒级时延", ":return:"}).c_str());

  cls.def("get_distance", {}, [](Call& c) {
    py::handle self = c.self();
    self.attr("_CSB__sent_t_pulse")();
    // The first wait ends when the echo rises, so start marks the rising edge; the second wait
    // ends when the echo falls. If either wait runs out of polls, both timestamps are still taken
    // and used as usual.
    self.attr("_CSB__wait_for_e")(true, 10000);
    py::object start = c.global("time").attr("time")();
    self.attr("_CSB__wait_for_e")(false, 10000);
    py::object finish = c.global("time").attr("time")();
    py::object pulse_len = finish - start;
    // Dividing seconds by 0.000058 gives centimetres. An echo of 0.00116 s becomes 20.0.
    py::object distance_cm = pulse_len / py::float_(0.000058);
    distance_cm = ctl::call_builtin("round", distance_cm, 2);
    // dis changes from the int 0 to text such as "20.0cm", so after the first measurement callers
    // get a string.
    py::setattr(self, "dis", py::str(distance_cm) + py::str("cm"));
    return py::none();
  }, method_doc({"通过传感器返回值进行计算", ":return: None"}).c_str());

  cls.done();
}

// The beeper is active low: it sounds while its pin is low.
void def_beep(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduction:", "    这是控制有源蜂鸣器的类", "", "Attributes:"});
  auto cls = m.cls("Beep", object_base(), doc.c_str());

  // claim_output leaves the pin high, so the beeper is silent once constructed.
  cls.def("__init__", {arg("beep_io").ann(int_ann())},
          [](Call& c) { return claim_output(c, "_Beep__gpio", "beep_io"); },
          method_doc({"初始化 Beep 类", ":param beep_io: 蜂鸣器所用的IO口，整数"}).c_str());

  cls.def("open_b", {}, [](Call& c) { return drive(c, "_Beep__gpio", "LOW"); },
          method_doc({"打开蜂鸣器", ":return: None"}).c_str());

  cls.def("close_b", {}, [](Call& c) { return drive(c, "_Beep__gpio", "HIGH"); },
          method_doc({"关闭蜂鸣器", ":return: None"}).c_str());

  cls.def("beep_s", {arg("seconds").ann(int_ann())}, [](Call& c) {
    drive(c, "_Beep__gpio", "LOW");
    // The call blocks for the whole `seconds`, then silences the beeper by driving the pin high
    // again.
    ctl::sleep(c, c.arg("seconds"));
    return drive(c, "_Beep__gpio", "HIGH");
  }, method_doc({"设置蜂鸣器响的时间", ":param seconds: 蜂鸣器响的时间，单位秒，整数",
                 ":return:"}).c_str());

  cls.done();
}

void def_led(ctl::Module& m) {
  const std::string doc = ctl::class_doc(
      {"Introduction:", "    这是控制Led灯亮灭的类", "", "Attributes:None", "", "Example:"});
  auto cls = m.cls("Led", object_base(), doc.c_str());

  // claim_output drives the pin high, the same level openled uses, so the LED is lit as soon as it
  // is constructed.
  cls.def("__init__", {arg("led_io").ann(int_ann())},
          [](Call& c) { return claim_output(c, "_Led__gpio", "led_io"); },
          method_doc({"初始化 Led 类", ":param led_io: Led灯所用的IO口，整数"}).c_str());

  cls.def("openled", {}, [](Call& c) { return drive(c, "_Led__gpio", "HIGH"); },
          method_doc({"打开led灯", ":return: None"}).c_str());

  cls.def("closeled", {}, [](Call& c) { return drive(c, "_Led__gpio", "LOW"); },
          method_doc({"关闭led灯", ":return: None"}).c_str());

  cls.done();
}

void def_temp_hump(ctl::Module& m) {
  const std::string doc =
      ctl::class_doc({"Introduciton:", "    这是用来控制温湿度传感器的类", "",
                      "Attributes:", "    temperature:若读取成功，读取到的温度值",
                      "    humidity:若读取成功，读取到的湿度值", "    data: 读取成功与否的反馈值",
                      "", "Example:"});
  auto cls = m.cls("TempHump", object_base(), doc.c_str());

  cls.def("__init__", {arg("t_h_io").ann(int_ann())}, [](Call& c) {
    py::handle self = c.self();
    // The pin is set up as an input, and read_retry later receives the same BCM number.
    claim(c, "_TempHump__gpio", "t_h_io", "IN");
    // temperature and humidity start as the text "none" and change only on a successful read, so a
    // failed read keeps the last good values.
    py::setattr(self, "temperature", py::str("none"));
    py::setattr(self, "humidity", py::str("none"));
    py::setattr(self, "data", py::str("None"));
    return py::none();
  }, method_doc({"初始化TenpHump类", ":param t_h_io: 温湿度传感器所用的IO口，整数"}).c_str());

  cls.def("getTemp_Humi", {}, [](Call& c) {
    py::handle self = c.self();
    py::object dht = c.global("Adafruit_DHT");
    py::object tmp = dht.attr("DHT11");
    // Adafruit_DHT.read_retry returns a pair, humidity first and temperature second, which is why
    // got[0] is humidity.
    auto got = ctl::unpack(
        c.global("Adafruit_DHT").attr("read_retry")(tmp, self.attr("_TempHump__gpio")), 2);
    py::object humi = got[0], temp = got[1];
    // If either value is None the read counts as failed, and only data is rewritten.
    if (ctl::eq(temp, py::none()) || ctl::eq(humi, py::none())) {
      py::setattr(self, "data", py::str("获取温湿度失败"));
    } else {
      py::setattr(self, "data", py::str("获取温度成功"));
      // The values become text with a unit attached: 23.0 gives "23.0℃", and 40.0 gives "40.0%"
      // for humidity.
      py::setattr(self, "temperature", py::str(temp) + py::str("℃"));
      py::setattr(self, "humidity", py::str(humi) + py::str("%"));
    }
    return py::none();
  }, method_doc({"获取温湿度传感器返回的数值", ":return: None"}).c_str());

  cls.done();
}

void def_hong_wai(ctl::Module& m) {
  const std::string doc = ctl::class_doc({"Introduction:", "    这是用来调用红外传感器的类", "",
                                          "Attributes:", "    data:红外传感器的返回值，整数类型",
                                          "    data_str:是否被遮挡，字符类型", "", "Example:"});
  auto cls = m.cls("HongWai", object_base(), doc.c_str());

  cls.def("__init__", {arg("ir_io")}, [](Call& c) {
    py::handle self = c.self();
    // The pin is set up as an input. data and data_str then start as the same pair that a settled
    // low read produces.
    claim(c, "_HongWai__gpio", "ir_io", "IN");
    py::setattr(self, "data", py::int_(0));
    py::setattr(self, "data_str", py::str("无遮挡"));
    return py::none();
  }, method_doc({"初始化HongWai类", ":param ir_io: 红外传感器所用的IO口，整数"}).c_str());

  cls.def("get_return", {}, [](Call& c) {
    py::handle self = c.self();
    // A level low on both reads sets data to 0, and a high sets data to 1. A result of -1 leaves
    // both fields at their last values.
    int level = debounced_read(c, self.attr("_HongWai__gpio"));
    if (level == 0) {
      py::setattr(self, "data", py::int_(0));
      py::setattr(self, "data_str", py::str("无遮挡"));
    } else if (level == 1) {
      py::setattr(self, "data_str", py::str("有遮挡"));
      py::setattr(self, "data", py::int_(1));
      // After a high, this pause matches the 10 ms that a low already spent between its two reads.
      ctl::sleep(c, 0.01);
    }
    return py::none();
  }, method_doc({"开始获取红外的返回值", ":return: None"}).c_str());

  cls.done();
}

}  // namespace gpio
