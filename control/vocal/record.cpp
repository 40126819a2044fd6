// Vocal.my_record: TIME seconds from the microphone at 48 kHz, then
// converted in place to 16 kHz mono.
#include "vocal.h"

namespace vocal {
namespace {

// Stops and closes a stream; it is closed even when it would not stop.
void release(py::handle stream) {
  ctl::try_finally([&] { stream.attr("stop_stream")(); }, [&] { stream.attr("close")(); });
}

// A new.wav that a failed conversion left behind.
void drop_temporary(const Call& c, py::handle path) {
  py::object os = c.global("os");
  if (ctl::truthy(os.attr("path").attr("isfile")(path))) os.attr("remove")(path);
}

}  // namespace

void def_record(ctl::ClassBuilder& b) {
  b.def("my_record", {arg("TIME"), arg("file_name")}, [](Call& c) {
     py::handle self = c.self();
     py::object TIME = py::reinterpret_borrow<py::object>(c.arg("TIME"));
     const long CHUNK = 2000, CHANNELS = 1, RATE = 48000;
     py::object FORMAT = c.global("pyaudio", "paInt16");
     py::setattr(self, "timeTickStr_record", time_stamp(c));
     py::object file_name = audio_file(c, c.arg("file_name"), self.attr("timeTickStr_record"), ".wav");

     py::object stream = self.attr("p").attr("open")(
         py::arg("format") = FORMAT, py::arg("channels") = CHANNELS, py::arg("rate") = RATE,
         py::arg("input") = true, py::arg("frames_per_buffer") = CHUNK);
     py::list frames;
     ctl::try_finally(
         [&] {
           ctl::print(c, py::str("开始录音,请说话......"));
           py::object t = c.global("time", "time")();
           while (ctl::compare(c.global("time", "time")(), t + TIME, Py_LT)) {
             frames.append(stream.attr("read")(CHUNK));
             ctl::check_signals();
           }
           ctl::print(c, py::str("录音结束!"));
         },
         [&] { release(stream); });

     py::object wf = c.global("wave", "open")(file_name, "wb");
     wf.attr("setnchannels")(CHANNELS);
     wf.attr("setsampwidth")(self.attr("p").attr("get_sample_size")(FORMAT));
     wf.attr("setframerate")(RATE);
     wf.attr("writeframes")(py::bytes("").attr("join")(frames));
     wf.attr("close")();

     // A failed conversion leaves the 48 kHz recording under its name.
     py::object file_new_name = c.global("audio_path") + py::str("new.wav");
     bool converted = false;
     ctl::undo_on_error(
         [&] { converted = ctl::truthy(self.attr("downsampleWav")(file_name, file_new_name)); },
         [&] { drop_temporary(c, file_new_name); });
     if (converted) {
       py::object os = c.global("os");
       os.attr("remove")(file_name);
       os.attr("rename")(file_new_name, file_name);
     } else {
       drop_temporary(c, file_new_name);
     }
     return py::none();
   }, method_doc({"机器人录音，并将录音保存为.wav文件", ":param TIME: 录音的时长",
                  ":param file_name: 录音的路径及文件名", ":return: None"})
          .c_str());
}

}  // namespace vocal
