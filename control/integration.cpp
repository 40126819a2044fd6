// control.integration: the line-patrol case, the chassis and speech together.
#include "ctl.h"


namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {

// The clean-up's stop, sent whole: a Ctrl-C that lands inside it (before its
// bytes went out, say) is held, the stop sent again, and that interrupt
// raised once the stop is out. The chassis sends a repeated stop again only
// when it does not know that the first one went out.
void stop_whole(py::handle m) {
  ctl::send_stop([&] { m.attr("car_contr")(0, 0, 0); });
}


// Follow the line to its end, drive on for two seconds, stop. Should any of
// it fail (Ctrl-C, SIGTERM, SIGHUP included) the chassis would keep its last
// command, so it is told to stop first; that stop may fail too and must not
// hide the cause.
void patrol(const Call& c, py::handle m) {
  ctl::while_driving(
      [&] {
        // An interrupt that lands between steps, in native code, is raised at
        // once rather than after the next step (a two-second drive, say).
        m.attr("xunxian")(0, 1);
        ctl::check_signals();
        m.attr("car_contr")(150, 0, 0);
        ctl::check_signals();
        ctl::sleep(c, py::int_(2));
        m.attr("car_contr")(0, 0, 0);
      },
      [&] { stop_whole(m); });
}

}  // namespace

CTL_MODULE(integration, module) {
  ctl::Module m(module);
  for (const char* sibling : {"vocal", "gpio", "perception"})
    m.set(sibling, m.import_from("control", sibling));
  m.set("time", m.import("time"));

  m.def("case_line_patrol", {arg("m").posonly()}, [](Call& c) {
    py::handle m = c.arg("m");
    py::object s = c.global("vocal", "Vocal")();
    bool condition = true;
    const py::str audio("audio"), speech("speech");
    for (;;) {
      ctl::check_signals();
      if (condition) {
        patrol(c, m);
        condition = false;
      }
      s.attr("tts")(py::str("寻线完毕请问接下来要做什么"), audio);
      s.attr("play_music")(audio);
      s.attr("my_record")(3, speech);
      ctl::print(c, s.attr("stt")(speech));
      if (ctl::contains(s.attr("stt")(speech), py::str("继"))) condition = true;
      if (ctl::contains(s.attr("stt")(speech), py::str("结"))) break;
    }
    s.attr("tts")(py::str("程序结束"), audio);
    s.attr("play_music")(audio);
    return py::none();
  });
}
