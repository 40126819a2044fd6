// Vocal.downsampleWav: a 16-bit WAV file to another frame rate, mixed down
// to one channel where asked. Each failed step says which and returns False.
#include "vocal.h"

#include <exception>

namespace vocal {
namespace {

// The steps the conversion guards as a whole stop on any error, an
// interrupt included.
template <typename F>
bool guarded(F&& step) {
  try {
    step();
    return true;
  } catch (py::error_already_set&) {
    return false;
  } catch (std::exception&) {
    return false;
  }
}

}  // namespace

// Registers downsampleWav on the class builder; by default it takes 48000 Hz mono input to 16000
// Hz mono, and every sample is read and written as 16-bit (width 2).
void def_convert(ctl::ClassBuilder& b) {
  b.def("downsampleWav",
        {arg("src"), arg("dst"), arg("inrate", 48000), arg("outrate", 16000),
         arg("inchannels", 1), arg("outchannels", 1)},
        [](Call& c) -> py::object {
          py::handle src = c.arg("src"), dst = c.arg("dst");
          py::handle inrate = c.arg("inrate"), outrate = c.arg("outrate");
          py::handle inchannels = c.arg("inchannels"), outchannels = c.arg("outchannels");
          py::object os = c.global("os");
          auto say = [&](const char* text) { ctl::print(c, py::str(text)); };

          if (!ctl::truthy(os.attr("path").attr("exists")(src))) {
            say("没有旧音频文件");
            return py::bool_(false);
          }
          // A bare file name is written in the working directory.
          py::object dir = os.attr("path").attr("dirname")(dst);
          // makedirs sits outside any guard, so a folder that cannot be made raises to the caller
          // instead of returning False.
          if (ctl::truthy(dir) && !ctl::truthy(os.attr("path").attr("exists")(dir)))
            os.attr("makedirs")(dir);

          py::object s_read, s_write;
          if (!guarded([&] {
                py::object wave_open = c.global("wave", "open");
                s_read = wave_open(src, "rb");
                py::object params = s_read.attr("getparams")();
                // Unpacking the first four getparams fields makes a header without them count as
                // an open failure; the rates and channels used later come from the arguments, not
                // from the file.
                ctl::unpack(params[py::slice(0, 4, 1)], 4);
                // The destination is opened (and so created) only once the source header has been
                // read.
                s_write = wave_open(dst, "wb");
              })) {
            say("打开旧音频文件失败");
            return py::bool_(false);
          }

          py::object n_frames = s_read.attr("getnframes")();
          py::object data = s_read.attr("readframes")(n_frames);

          py::object frames;
          if (!guarded([&] {
                py::object audioop = c.global("audioop");
                py::object converted =
                    audioop.attr("ratecv")(data, 2, inchannels, inrate, outrate, py::none());
                frames = converted[py::int_(0)];
                // With weights 1 and 0, tomono keeps only the first channel of a stereo pair
                // rather than averaging the two.
                if (eq(outchannels, 1) && ctl::compare(inchannels, py::int_(1), Py_NE))
                  frames = audioop.attr("tomono")(frames, 2, 1, 0);
              })) {
            say("转换格式失败");
            return py::bool_(false);
          }

          try {
            // The frame count of 0 is corrected by wave once the frames are written.
            s_write.attr("setparams")(
                py::make_tuple(outchannels, 2, outrate, 0, "NONE", "Uncompressed"));
            s_write.attr("writeframes")(frames);
          } catch (py::error_already_set& e) {
            // Unlike guarded, only Exception subclasses return False here; an interrupt
            // propagates.
            if (!e.matches(PyExc_Exception)) throw;
            ctl::print(c, e.value());
            say("保存新音频失败");
            return py::bool_(false);
          }

          if (!guarded([&] {
                s_read.attr("close")();
                s_write.attr("close")();
              })) {
            say("无法关闭音频文件");
            return py::bool_(false);
          }
          return py::bool_(true);
        },
        method_doc({"将语音文件转换为适合百度语音API的格式", ":param src: 原始录音文件",
                    ":param dst: 操作后的录音文件", ":param inrate: 输入频率",
                    ":param outrate: 输出频率", ":param inchannels: 输入声道",
                    ":param outchannels: 输出声道", ":return: None"})
            .c_str());
}

}  // namespace vocal
