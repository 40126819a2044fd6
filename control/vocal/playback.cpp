// Vocal.play_bufen and Vocal.play_music: audio files of the audio directory
// through pygame's mixer.
#include "vocal.h"

namespace vocal {
namespace {

void init_mixer(const Call& c) {
  c.global("pygame").attr("mixer").attr("init")(py::arg("frequency") = 16000,
                                                py::arg("size") = -16, py::arg("channels") = 1,
                                                py::arg("buffer") = 2000);
}

// Seconds between two polls of the music's busy state.
constexpr double kPollPause = 0.005;

py::object music(const Call& c) { return c.global("pygame").attr("mixer").attr("music"); }

// Ctrl-C during a wait silences the music before it reaches the script.
template <typename F>
void wait_playing(const Call& c, F&& wait) {
  ctl::undo_on_interrupt(wait, [&] { music(c).attr("stop")(); });
}

}  // namespace

void def_playback(ctl::ClassBuilder& b) {
  b.def("play_bufen", {arg("filename"), arg("play_time")}, [](Call& c) {
     init_mixer(c);
     music(c).attr("load")(c.global("audio_path") + py::reinterpret_borrow<py::object>(c.arg("filename")));
     music(c).attr("play")();
     wait_playing(c, [&] { ctl::sleep(c, c.arg("play_time")); });
     music(c).attr("stop")();
     return py::none();
   }, method_doc({"加载音频文件并播放", ":param filename: 音频文件",
                  ":param play_time: 播放时间", ":return: None"})
          .c_str());

  b.def("play_music",
        {arg("filename"), arg("type", ".mp3"), arg("model", 1), arg("flag", 0), arg("time", 0)},
        [](Call& c) {
          py::handle self = c.self(), type = c.arg("type"), model = c.arg("model");
          py::handle flag = c.arg("flag"), time = c.arg("time");
          init_mixer(c);
          py::object filename = c.global("str")(c.arg("filename")) + self.attr("timeTickStr_tts") +
                                py::reinterpret_borrow<py::object>(type);
          py::object path = c.global("audio_path") + filename;
          if (eq(type, py::str(".wav"))) {
            py::object track = c.global("pygame").attr("mixer").attr("Sound")(path);
            track.attr("play")();
          } else if (eq(type, py::str(".mp3"))) {
            if (eq(model, 0)) {
              music(c).attr("load")(path);
              music(c).attr("play")();
            } else if (eq(model, 1)) {
              music(c).attr("load")(path);
              if (eq(flag, 0)) {
                music(c).attr("play")();
                // A short pause between polls: the end is still seen within
                // a few milliseconds, and the wait leaves the processor to
                // the rest of the robot.
                wait_playing(c, [&] {
                  while (ctl::truthy(music(c).attr("get_busy")())) {
                    ctl::check_signals();
                    if (eq(music(c).attr("get_busy")(), 0)) break;
                    ctl::sleep(c, kPollPause);
                  }
                });
              } else {
                self.attr("play_bufen")(filename, time);
              }
            }
          }
          return py::none();
        },
        method_doc({"播放语音和音乐，只能播放.mp3文件", ":param filename: 需要播放的文件名",
                    ":param type: 默认为：.mp3", ":param model: 1播放音乐，0播放音频文件",
                    ":param flag: 0播放全部，1播放部分", ":param time: 播放部分时的播放时间",
                    ":return: None"})
            .c_str());
}

}  // namespace vocal
