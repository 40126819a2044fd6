// control.imaging: the camera, the current frame, windows and pictures.
#include "ctl.h"

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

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

// The picture a method works on: its `img` argument, or the current frame
// when that argument is empty.
py::object picture_or_frame(const Call& c, size_t index) {
  py::handle given = c[index];
  if (ctl::compare(ctl::len(given), py::int_(0), Py_EQ)) return c.self().attr("img");
  return py::reinterpret_borrow<py::object>(given);
}

void define_basic_img(ctl::Module& m) {
  py::object no_picture_default = py::list();
  auto cls = m.cls("basicImg");

  cls.def("__init__", {}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", py::none());
    py::setattr(self, "cam", py::none());
    py::setattr(self, "er_data", py::str("none"));
    py::setattr(self, "QR_code_data", py::none());
    py::list midle;
    midle.append(0);
    midle.append(0);
    py::setattr(self, "midle", midle);
    py::setattr(self, "distance", py::int_(0));
    return py::none();
  }, kInitDoc);

  cls.def("camera", {arg("num", 0)}, [](Call& c) {
    py::handle self = c.self();
    // A capture left open would keep the device busy.
    py::object old = self.attr("cam");
    if (!old.is_none()) old.attr("release")();
    py::setattr(self, "cam", c.global("cv2", "VideoCapture")(c[1]));
    return py::none();
  });

  cls.def("close_camera", {}, [](Call& c) {
    c.self().attr("cam").attr("release")();
    return py::none();
  });

  cls.def("get_img", {}, [](Call& c) {
    py::handle self = c.self();
    auto got = ctl::unpack(self.attr("cam").attr("read")(), 2);
    py::setattr(self, "ret", got[0]);
    if (ctl::truthy(self.attr("ret")))
      py::setattr(self, "img", got[1]);
    else
      ctl::print(c, py::str("未检测到摄像头，请注意摄像头是否接触不良或者未设置允许摄像头"));
    return py::none();
  });

  cls.def("img_flip", {arg("isflip", 1)}, [](Call& c) {
    py::handle self = c.self();
    if (ctl::compare(c[1], py::int_(1), Py_EQ)) py::setattr(self, "img", c.global("cv2", "flip")(self.attr("img"), 1));
    return py::none();
  });

  cls.def("get_frame", {arg("path"), arg("mode", m.get("cv2").attr("IMREAD_COLOR"))},
          [](Call& c) {
            py::setattr(c.self(), "img", c.global("pic_read")(c[1], c[2]));
            return py::none();
          });

  cls.def("name_windows", {arg("name")}, [](Call& c) {
    c.global("cv2", "namedWindow")(c[1], c.global("cv2", "WINDOW_AUTOSIZE"));
    return py::none();
  });

  cls.def("close_windows", {}, [](Call& c) {
    c.global("cv2", "destroyAllWindows")();
    return py::none();
  });

  cls.def("show_image", {arg("windows_name"), arg("img", no_picture_default)}, [](Call& c) {
    c.global("cv2", "imshow")(c[1], picture_or_frame(c, 2));
    return py::none();
  });

  cls.def("write_image", {arg("pic_name"), arg("jpg_png", false)}, [](Call& c) {
    py::str ext(ctl::truthy(c[2]) ? ".jpg" : ".png");
    py::object path = c.global("picture_path") + c[1] + ext;
    py::object written = c.global("cv2", "imwrite")(path, c.self().attr("img"));
    // imwrite answers False when nothing was written: say so.
    if (ctl::truthy(written))
      ctl::print(c, {py::str("图片已保存到："), path});
    else
      ctl::print(c, {py::str("图片保存失败："), path});
    return py::none();
  });

  cls.def("resize", {arg("newsize", py::make_tuple(1, 1))}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", c.global("cv2", "resize")(self.attr("img"), c[1]));
    return py::none();
  });

  cls.def("delay", {arg("time", 1)}, [](Call& c) {
    try {
      ctl::wait_key(c, c[1]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return py::none();
  });

  cls.def("BGR2GRAY", {}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", c.global("cv2", "cvtColor")(self.attr("img"), c.global("cv2", "COLOR_BGR2GRAY")));
    py::setattr(self, "Type", py::str("灰度图"));
    return py::none();
  });

  cls.def("GRAY2BIN", {}, [](Call& c) {
    py::handle self = c.self();
    auto res = ctl::unpack(c.global("cv2", "threshold")(self.attr("img"), 0, 255, c.global("cv2", "THRESH_OTSU")), 2);
    py::setattr(self, "img", res[1]);
    py::setattr(self, "Type", py::str("二值化图"));
    return py::none();
  });

  cls.done();
}

}  // namespace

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
  ctl::bind_vision_dirs(m);

  ctl::def_assist_converse(m);
  ctl::def_new_file(m);

  m.def("pic_read", {arg("filename"), arg("mode")}, [](Call& c) {
    py::object np = c.global("np");
    // Bytes first: the library's own file reading fails on non-ASCII paths.
    py::object data = np.attr("fromfile")(c[0], np.attr("uint8"));
    return py::object(c.global("cv2").attr("imdecode")(data, c[1]));
  }, kPicReadDoc);

  define_basic_img(m);
}
