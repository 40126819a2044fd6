/*
 * Helpers bound into whichever picture module calls them. new_file and centroid look up os and cv2
 * in that module's globals at each call, and bind_vision_dirs needs main_path already bound there.
 */
#include "vision.h"

namespace vision {

using ctl::arg;
using ctl::Call;

void def_assist_converse(ctl::Module& m) {
  auto cls = m.cls("Assist_converse");
  cls.def("__init__", {}, [](Call&) { return py::none(); });
  cls.done();
}

void def_new_file(ctl::Module& m) {
  m.def("new_file", {arg("path")}, [](Call& c) {
    py::object os = c.global("os");
    // makedirs also creates any missing parent directories.
    if (ctl::truthy(os.attr("path").attr("isdir")(c.arg("path")))) return py::none();
    ctl::print(c, py::str("未找到该文件夹。开始创建文件夹"));
    os.attr("makedirs")(c.arg("path"));
    return py::none();
  });
}

py::tuple centroid(const Call& c, py::handle contour) {
  py::object mom = c.global("cv2", "moments")(contour);
  py::object to_int = c.global("int");
  py::object m00 = mom["m00"];
  // int truncates, so m10=10 and m00=4 give cx 2.
  py::object cx = to_int(py::object(mom["m10"]) / m00);
  py::object cy = to_int(py::object(mom["m01"]) / m00);
  return py::make_tuple(cx, cy);
}

void bind_vision_dirs(ctl::Module& m) {
  py::object root = m.get("main_path");
  m.set("picture_path", root + py::str("picture/"));
  m.set("model_path", root + py::str("model/"));
  m.set("d_path", root + py::str("camera_pos/"));
  m.set("dat_path", root + py::str("data/face_recognize/"));
}

}  // namespace vision
