// Operations on the current frame: erosion and dilation, grey and binary
// pictures.
#include "imaging.h"

namespace imaging {

// Both morphology methods replace self.img and return None, so calls compound: two calls of
// erosion erode four times in all.
void def_operations(ctl::ClassBuilder& cls) {
  cls.def("erosion", {}, [](ctl::Call& c) {
    py::setattr(c.self(), "img", morph_twice(c, "erode", c.self().attr("img")));
    return py::none();
  });

  cls.def("dilation", {}, [](ctl::Call& c) {
    py::setattr(c.self(), "img", morph_twice(c, "dilate", c.self().attr("img")));
    return py::none();
  });

  cls.def("BGR2GRAY", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", c.global("cv2", "cvtColor")(self.attr("img"), c.global("cv2", "COLOR_BGR2GRAY")));
    py::setattr(self, "Type", py::str("灰度图"));
    return py::none();
  });

  cls.def("GRAY2BIN", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    // cv2.threshold returns (threshold, picture). With THRESH_OTSU the given 0 is ignored and the
    // threshold is chosen from the histogram. res[1] is the black-and-white picture; it needs a
    // grey input, as BGR2GRAY makes.
    auto res = ctl::unpack(c.global("cv2", "threshold")(self.attr("img"), 0, 255, c.global("cv2", "THRESH_OTSU")), 2);
    py::setattr(self, "img", res[1]);
    py::setattr(self, "Type", py::str("二值化图"));
    return py::none();
  });
}

}  // namespace imaging
