// The camera and the current frame, windows, and picture files.
#include "imaging.h"

namespace imaging {
namespace {

// What cv2.imshow converts: an array, a number, a tuple, None or its own
// matrices.
bool shows(const Call& c, py::handle pic) {
  PyObject* p = pic.ptr();
  if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p) || PyTuple_Check(p)) return true;
  py::object np = c.global("np");
  if (py::isinstance(pic, np.attr("ndarray")) || py::isinstance(pic, np.attr("generic"))) return true;
  py::object cv2 = c.global("cv2");
  if (py::isinstance(pic, cv2.attr("UMat"))) return true;
  py::object cuda_mat = py::getattr(cv2, "cuda_GpuMat", py::none());
  return !cuda_mat.is_none() && py::isinstance(pic, cuda_mat);
}

const char* const kNotAPicture =
    "(-5:Bad argument) in function 'imshow'\n"
    "> Overload resolution failed:\n"
    ">  - mat is not a numpy array, neither a scalar\n";

}  // namespace

void def_camera(ctl::ClassBuilder& cls) {
  cls.def("camera", {arg("num", 0)}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object source = ctl::cv_text(c.arg("num"));
    // A capture left open would keep the device busy.
    py::object old = self.attr("cam");
    if (!old.is_none()) old.attr("release")();
    py::setattr(self, "cam", c.global("cv2", "VideoCapture")(source));
    return py::none();
  });

  cls.def("close_camera", {}, [](ctl::Call& c) {
    c.self().attr("cam").attr("release")();
    return py::none();
  });

  cls.def("get_img", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    auto got = ctl::unpack(self.attr("cam").attr("read")(), 2);
    py::setattr(self, "ret", got[0]);
    if (ctl::truthy(self.attr("ret")))
      py::setattr(self, "img", got[1]);
    else
      ctl::print(c, py::str("未检测到摄像头，请注意摄像头是否接触不良或者未设置允许摄像头"));
    return py::none();
  });

  cls.def("img_flip", {arg("isflip", 1)}, [](ctl::Call& c) {
    py::handle self = c.self();
    if (ctl::eq(c.arg("isflip"), 1))
      py::setattr(self, "img", c.global("cv2", "flip")(self.attr("img"), 1));
    return py::none();
  });

  // The default is cv2's constant, read once as the class body would (the
  // module body has imported cv2 before it makes the class).
  cls.def("get_frame", {arg("path"), arg("mode", py::module_::import("cv2").attr("IMREAD_COLOR"))},
          [](ctl::Call& c) {
            py::setattr(c.self(), "img", c.global("pic_read")(c.arg("path"), c.arg("mode")));
            return py::none();
          });

  cls.def("name_windows", {arg("name")}, [](ctl::Call& c) {
    c.global("cv2", "namedWindow")(ctl::cv_text(c.arg("name")), c.global("cv2", "WINDOW_AUTOSIZE"));
    return py::none();
  });

  cls.def("close_windows", {}, [](ctl::Call& c) {
    c.global("cv2", "destroyAllWindows")();
    return py::none();
  });

  cls.def("show_image", {arg("windows_name"), arg("img", py::list())}, [](ctl::Call& c) {
    py::object cv2 = c.global("cv2");
    py::object name = ctl::cv_text(c.arg("windows_name"));
    py::object pic = picture_or_frame(c);
    // cv2.imshow refuses a picture it cannot convert (a list, a str), but
    // with a window open and a Ctrl-C arriving meanwhile it crashes instead:
    // refuse it here in its own words.
    if (!shows(c, pic)) ctl::raise(cv2.attr("error"), kNotAPicture);
    cv2.attr("imshow")(name, pic);
    return py::none();
  });

  cls.def("write_image", {arg("pic_name"), arg("jpg_png", false)}, [](ctl::Call& c) {
    py::str ext(ctl::truthy(c.arg("jpg_png")) ? ".jpg" : ".png");
    py::object path = c.global("picture_path") + c.arg("pic_name") + ext;
    py::object written = c.global("cv2", "imwrite")(ctl::cv_text(path), c.self().attr("img"));
    // imwrite answers False when nothing was written: say so.
    if (ctl::truthy(written))
      ctl::print(c, {py::str("图片已保存到："), path});
    else
      ctl::print(c, {py::str("图片保存失败："), path});
    return py::none();
  });

  cls.def("resize", {arg("newsize", py::make_tuple(1, 1))}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", c.global("cv2", "resize")(self.attr("img"), c.arg("newsize")));
    return py::none();
  });

  cls.def("delay", {arg("time", 1)}, [](ctl::Call& c) {
    try {
      ctl::wait_key(c, c.arg("time"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return py::none();
  });
}

}  // namespace imaging
