// control.imaging: the camera, the current frame, windows and pictures; the
// class basicImg with its picture operations, codes, contours and the black
// line's measurements.
#include "imaging.h"

namespace imaging {

// An `img` whose len() is 0 (an empty list or string, say) gives the current frame self.img;
// anything else is handed back as given, as a new reference to the same object.
py::object picture_or_frame(const Call& c) {
  py::handle given = c.arg("img");
  if (ctl::eq(c.global("len")(given), 0)) return c.self().attr("img");
  return py::reinterpret_borrow<py::object>(given);
}

// Passing None as the kernel makes OpenCV use its default 3 x 3 rectangle, and iterations=2
// applies the operation twice in one call; the caller stores the new picture.
py::object morph_twice(const Call& c, const char* op, py::handle pic) {
  py::dict kw;
  kw["iterations"] = 2;
  return c.global("cv2", op)(pic, py::none(), **kw);
}

}  // namespace imaging

namespace py = pybind11;
using ctl::arg;

// The names set below are the module globals that method bodies reach through c.global, such as
// cv2 in c.global("cv2", "erode").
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
  m.def("pic_read", {arg("filename"), arg("mode")}, [](ctl::Call& c) {
    py::object np = c.global("np");
    // Bytes first: the library's own file reading fails on non-ASCII paths.
    py::object data = np.attr("fromfile")(c.arg("filename"), np.attr("uint8"));
    return py::object(c.global("cv2").attr("imdecode")(data, c.arg("mode")));
  }, ctl::function_doc({"    其实严格来说，不是imread不支持中文路径，而是不支持non-ascii。",
                         "    所以不论路径如何转换编码格式，应该都不能解决问题。",
                         "    解决的思路就是先用其他支持中文的API，把图片数据导入到内存中，",
                         "    然后通过opencv从内存读入图片的方法，读入图片。",
                         ":param filename:  图片的路径包括名称", ":param mode:  读取的模式，彩色还是灰度",
                         ":return: 返回读取的图片"})
         .c_str());

  // The class body, its methods in their order.
  ctl::ClassBuilder cls = m.cls("basicImg");
  // These are the defaults the method groups read or replace: img stays None until a frame or
  // picture is stored, midle starts as [0, 0] and distance as 0.
  cls.def("__init__", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", py::none());
    py::setattr(self, "cam", py::none());
    py::setattr(self, "er_data", py::str("none"));
    py::setattr(self, "QR_code_data", py::none());
    py::setattr(self, "midle", ctl::list_of({py::int_(0), py::int_(0)}));
    py::setattr(self, "distance", py::int_(0));
    return py::none();
  }, ctl::method_doc({"默认属性都放在此处"}).c_str());
  // The groups are added in the class body's order, each on the same builder, before cls.done().
  imaging::def_camera(cls);
  imaging::def_operations(cls);
  imaging::def_codes(cls);
  imaging::def_beauty(cls);
  imaging::def_black_line(cls);
  imaging::def_contours(cls);
  cls.done();
}
