// control.imaging: the camera, the current frame, windows and pictures; the
// class basicImg with its picture operations, codes, contours and the black
// line's measurements.
#include "imaging.h"

using ctl::arg;

namespace imaging {

py::object picture_or_frame(const Call& c) {
  py::handle given = c.arg("img");
  if (ctl::compare(c.global("len")(given), py::int_(0), Py_EQ)) return c.self().attr("img");
  return py::reinterpret_borrow<py::object>(given);
}

py::object morph_twice(const Call& c, const char* op, py::handle pic) {
  py::dict kw;
  kw["iterations"] = 2;
  return c.global("cv2", op)(pic, py::none(), **kw);
}

namespace {

const char* const kPicReadDoc =
    "\n"
    "        其实严格来说，不是imread不支持中文路径，而是不支持non-ascii。\n"
    "        所以不论路径如何转换编码格式，应该都不能解决问题。\n"
    "        解决的思路就是先用其他支持中文的API，把图片数据导入到内存中，\n"
    "        然后通过opencv从内存读入图片的方法，读入图片。\n"
    "    :param filename:  图片的路径包括名称\n"
    "    :param mode:  读取的模式，彩色还是灰度\n"
    "    :return: 返回读取的图片\n"
    "    ";

const char* const kInitDoc = "\n        默认属性都放在此处\n        ";

py::object pic_read(Call& c) {
  py::object np = c.global("np");
  // Bytes first: the library's own file reading fails on non-ASCII paths.
  py::object data = np.attr("fromfile")(c.arg("filename"), np.attr("uint8"));
  return py::object(c.global("cv2").attr("imdecode")(data, c.arg("mode")));
}

py::object basic_img_init(Call& c) {
  py::handle self = c.self();
  py::setattr(self, "img", py::none());
  py::setattr(self, "cam", py::none());
  py::setattr(self, "er_data", py::str("none"));
  py::setattr(self, "QR_code_data", py::none());
  py::setattr(self, "midle", ctl::list_of({py::int_(0), py::int_(0)}));
  py::setattr(self, "distance", py::int_(0));
  return py::none();
}

}  // namespace

// Methods in the order of the class body, with their parameters.
void define_basic_img(ctl::Module& m) {
  auto cls = m.cls("basicImg");
  cls.def("__init__", {}, basic_img_init, kInitDoc);

  cls.def("camera", {arg("num", 0)}, camera);
  cls.def("close_camera", {}, close_camera);
  cls.def("get_img", {}, get_img);
  cls.def("img_flip", {arg("isflip", 1)}, img_flip);
  cls.def("get_frame", {arg("path"), arg("mode", m.get("cv2").attr("IMREAD_COLOR"))}, get_frame);
  cls.def("name_windows", {arg("name")}, name_windows);
  cls.def("close_windows", {}, close_windows);
  cls.def("show_image", {arg("windows_name"), arg("img", py::list())}, show_image);
  cls.def("write_image", {arg("pic_name"), arg("jpg_png", false)}, write_image);
  cls.def("resize", {arg("newsize", py::make_tuple(1, 1))}, resize);
  cls.def("delay", {arg("time", 1)}, delay);

  cls.def("erosion", {}, erosion);
  cls.def("dilation", {}, dilation);
  cls.def("BGR2GRAY", {}, BGR2GRAY);
  cls.def("GRAY2BIN", {}, GRAY2BIN);

  cls.def("decodeDisplay", {arg("image")}, decodeDisplay);
  cls.def("erweima_detect", {}, erweima_detect);

  cls.def("beauty_face", {}, beauty_face);

  cls.def("offset_calculate1", {arg("y", -1), arg("img", py::list())}, offset_calculate1);
  cls.def("line_angle1", {arg("img", py::list())}, line_angle1);
  cls.def("offset1", {arg("img", py::list())}, offset1);
  cls.def("dotted_line1", {arg("img", py::list())}, dotted_line1);
  cls.def("offset_calculate2", {}, offset_calculate2);
  cls.def("line_angle2", {}, line_angle2);
  cls.def("offset2", {}, offset2);
  cls.def("dotted_line2", {}, dotted_line2);

  cls.def("cnt_area", {arg("cnt")}, cnt_area);
  cls.def("detect", {arg("c"), arg("Shape")}, detect);
  cls.def("bin_detect", {arg("img", py::list())}, bin_detect);
  cls.def("cnt_draw", {arg("c"), arg("shape")}, cnt_draw);
  cls.def("cnt_center", {arg("c")}, cnt_center);
  cls.done();
}

}  // namespace imaging

namespace py = pybind11;

CTL_MODULE(imaging, module) {
  ctl::Module m(module);
  m.set("os", m.import("os"));
  m.set("cv2", m.import("cv2"));
  m.set("sys", m.import("sys"));
  m.set("imutils", m.import("imutils"));
  m.set("Image", m.import_from("PIL", "Image"));
  m.set("np", m.import("numpy"));
  m.set("pyzbar", m.import("pyzbar.pyzbar"));
  m.set("deque", m.import_from("collections", "deque"));
  m.set("system_platform", m.get("sys").attr("platform"));
  ctl::bind_data_root(m);
  vision::bind_vision_dirs(m);

  vision::def_assist_converse(m);
  vision::def_new_file(m);
  m.def("pic_read", {arg("filename"), arg("mode")}, imaging::pic_read, imaging::kPicReadDoc);
  imaging::define_basic_img(m);
}
