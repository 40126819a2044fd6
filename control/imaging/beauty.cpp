// Skin smoothing of the current frame, shown in a window of its own.
#include "imaging.h"

namespace imaging {

void def_beauty(ctl::ClassBuilder& cls) {
  cls.def("beauty_face", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    // Tuning values 3 (filter size and strength) and 2 (blur size).
    py::int_ v1(3), v2(2);
    py::object dx = v1 * py::int_(5);
    py::object fc = v1 * py::float_(12.5);
    py::object ksize = py::int_(2) * v2 - py::int_(1);
    py::object frame = self.attr("img");
    py::object temp1 = cv2.attr("bilateralFilter")(frame, dx, fc, fc);
    py::object temp2 = cv2.attr("subtract")(temp1, frame);
    temp2 = cv2.attr("add")(temp2, py::make_tuple(10, 10, 10, 128));
    py::object temp3 = cv2.attr("GaussianBlur")(temp2, py::make_tuple(ksize, ksize), 0);
    py::object temp4 = cv2.attr("add")(frame, temp3);
    py::object dst = cv2.attr("addWeighted")(frame, 0.1, temp4, 0.9, 0.0);
    dst = cv2.attr("add")(dst, py::make_tuple(10, 10, 10, 255));
    self.attr("name_windows")("after_beauty");
    self.attr("show_image")("after_beauty", dst);
    return py::none();
  });
}

}  // namespace imaging
