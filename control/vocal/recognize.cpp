// Vocal.stt: the last recording under a stem, recognised by the speech
// service. Failures come back as texts, never as errors.
#include "vocal.h"

#include <exception>

namespace vocal {

void def_recognize(ctl::ClassBuilder& b) {
  b.def("stt", {arg("filename")}, [](Call& c) -> py::object {
     py::handle self = c.self();
     // Holds the argument until the path is formed, as the message shows.
     py::object filename = py::reinterpret_borrow<py::object>(c.arg("filename"));
     py::object audio;
     bool read = false;
     try {
       filename = audio_file(c, c.arg("filename"), self.attr("timeTickStr_record"), ".wav");
       py::object fp = c.global("open")(filename, "rb");
       audio = fp.attr("read")();
       fp.attr("close")();
       read = true;
     } catch (py::error_already_set&) {
     } catch (std::exception&) {
     }
     if (!read) ctl::print(c, filename + py::str("音频文件不存在或格式错误"));

     py::str offline("没有连接网络");
     if (read) {
       try {
         py::dict options;
         options["dev_pid"] = 1537;
         py::object result = self.attr("client").attr("asr")(audio, "wav", 16000, options);
         if (eq(result[py::str("err_msg")], py::str("success.")))
           return result[py::str("result")][py::int_(0)];
         ctl::print(c, py::str("语音识别失败:") + filename);
         return py::str("语音识别失败");
       } catch (py::error_already_set&) {
       } catch (std::exception&) {
       }
     }
     ctl::print(c, offline);
     return offline;
   }, method_doc({"语音识别，将.wav文件中的语音识别为字符串返回，普通话识别前50000次免费",
                  ":param filename: 需要转换的文本文件", ":return: None"})
          .c_str());
}

}  // namespace vocal
