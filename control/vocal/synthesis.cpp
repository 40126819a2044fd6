// Vocal.tts: a text into an MP3 file of the audio directory, through the
// speech SDK or the DUI web service; Vocal.play_txt speaks a text at once.
#include "vocal.h"

#include <string>

namespace vocal {
namespace {

// Writes data to path ("wb"); the file is closed before any error leaves.
void write_file(const Call& c, py::handle path, py::handle data, py::handle message = {}) {
  py::object f = c.global("open")(path, "wb");
  ctl::try_finally(
      [&] {
        f.attr("write")(data);
        if (message) ctl::print(c, message);
      },
      [&] { f.attr("close")(); });
}

// True when the body starts as an MP3 (an ID3 tag or a frame's sync) or a
// WAV file does.
bool sounds(py::handle body) {
  std::string head = py::bytes(body[ctl::slice(py::int_(0), py::int_(12))]);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (head.compare(0, 3, "ID3") == 0) return true;
  if (head.size() >= 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WAVE") == 0)
    return true;
  return head.size() >= 2 && byte(0) == 0xff && (byte(1) & 0xe0) == 0xe0;
}

// Only a 2xx answer with a body of audio is audio: an audio content type,
// or, when the service names none, the bytes of an MP3 or WAV start (a
// network's login page answers 200 too). The error statuses raise requests'
// HTTPError; any other answer (300, 304, a 3xx without Location, a 2xx
// without a body or with a page) raises the same, rather than pass as an
// empty or foreign .mp3.
void require_audio(const Call& c, py::handle answer) {
  answer.attr("raise_for_status")();
  py::object status = answer.attr("status_code");
  py::object body = answer.attr("content");
  bool audio = ctl::compare(status, py::int_(200), Py_GE) &&
               ctl::compare(status, py::int_(300), Py_LT) && ctl::truthy(body);
  std::string what = " without audio";
  if (audio) {
    py::object type = answer.attr("headers").attr("get")("Content-Type", "");
    py::object kind = type.attr("split")(";")[py::int_(0)].attr("strip")().attr("lower")();
    audio = ctl::truthy(kind) ? ctl::truthy(kind.attr("startswith")("audio/")) : sounds(body);
    if (!audio)
      what = ctl::truthy(kind) ? " with " + py::repr(type).cast<std::string>() + ", not audio"
                               : " with a body that is not audio";
  }
  if (audio) return;
  std::string msg = "the DUI service answered " + py::str(status).cast<std::string>() + what;
  py::object err = c.global("requests").attr("exceptions").attr("HTTPError");
  ctl::raise(err(py::str(msg), py::arg("response") = answer));
}

// The error goes on from the call, every error of its chain below `entry`
// (the one the script was handling when it called) without its traceback:
// the frames of requests and urllib3 hold what they were given in their
// locals (the environment, once).
[[noreturn]] void raise_from_call(py::handle error, py::handle entry) {
  walk_chain(error, entry, [](py::handle, const char*, py::handle next) {
    py::setattr(next, "__traceback__", py::none());
    return true;
  });
  ctl::raise_from_here(error);
}

}  // namespace

void def_synthesis(ctl::ClassBuilder& b) {
  b.def("tts", {arg("txt"), arg("filename"), arg("tmp", 2)}, [](Call& c) {
     py::handle self = c.self(), txt = c.arg("txt"), filename = c.arg("filename");
     py::handle tmp = c.arg("tmp");
     py::setattr(self, "timeTickStr_tts", time_stamp(c));
     if (eq(c.global("len")(txt), 0)) return py::none();

     if (eq(tmp, 1)) {
       py::dict options;
       options["vol"] = self.attr("vol");
       options["per"] = self.attr("per");
       options["spd"] = self.attr("spd");
       options["plt"] = 10;
       py::object result = self.attr("client").attr("synthesis")(txt, "zh", 1, options);
       if (ctl::truthy(c.global("isinstance")(result, c.global("dict")))) {
         ctl::print(c, py::str("文字转音频失败!"));
         return py::none();
       }
       py::object path = audio_file(c, filename, self.attr("timeTickStr_tts"), ".mp3");
       write_file(c, path, result, py::str("文字转音频成功:") + py::reinterpret_borrow<py::object>(txt));
     } else if (eq(tmp, 2)) {
       require_setting(c, "dui_host", "CONTROL_VOCAL_DUI_HOST");
       py::object url = py::str("https://") + c.global("dui_host") +
                        py::str("/runtime/v1/synthesize?voiceId=") + self.attr("gender") +
                        py::str("&speed=") + c.global("str")(self.attr("spd_DUI")) +
                        py::str("&volume=") + c.global("str")(self.attr("vol_DUI")) +
                        py::str("&text=") + c.global("urllib").attr("parse").attr("quote")(txt);
       py::object entry = handled_now();
       py::object audio;
       try {
         audio = http_get(c, url, [&](py::handle answer) {
           // An error document saved under the .mp3 name would only fail
           // later, at playback.
           require_audio(c, answer);
           return py::object(answer.attr("content"));
         });
       } catch (py::error_already_set& e) {
         raise_from_call(e.value(), entry);
       }
       py::object path = audio_file(c, filename, self.attr("timeTickStr_tts"), ".mp3");
       write_file(c, path, audio);
     }
     return py::none();
   }, method_doc({"将文字转为音频，认证前免费额度为5000次，认证后为50000次，有效期180天",
                  ":param txt: 需要转换的文字", ":param filename: 音频文件名",
                  ":param tmp: 1使用百度API，2使用DUI，暂时默认2", ":return: None"})
          .c_str());
}

void def_speak(ctl::ClassBuilder& b) {
  b.def("play_txt", {arg("txt")}, [](Call& c) {
     c.self().attr("tts")(c.arg("txt"), py::none());
     c.self().attr("play_music")(py::none());
     return py::none();
   }, method_doc({"将文字转为语音并播放", ":param txt: 需要转为音频的文字", ":return: None"})
          .c_str());
}

}  // namespace vocal
