// Contours of a binary picture: their area, shape, centre and outline. The
// contour parameter is named c, so these bodies name their call `call`.
#include "imaging.h"

namespace imaging {

void def_contours(ctl::ClassBuilder& cls) {
  // contourArea of the point list; bin_detect and dotted_line1 filter on this value.
  cls.def("cnt_area", {arg("cnt")},
          [](ctl::Call& c) { return c.global("cv2", "contourArea")(c.arg("cnt")); });

  cls.def("detect", {arg("c"), arg("Shape")}, [](ctl::Call& call) {
    py::object cv2 = call.global("cv2");
    py::handle contour = call.arg("c");
    py::object len = call.global("len");
    py::str shape("未知形状");
    py::object peri = cv2.attr("arcLength")(contour, true);
    py::object approx = cv2.attr("approxPolyDP")(contour, py::float_(0.04) * peri, true);
    // r1 and r2 are radius estimates from perimeter and from area; for a square of side 10, r1 is
    // about 6.45 and r2 about 5.64, a gap of 0.81 under 0.22 times r1, yet 4 vertices is not more
    // than 4, so the square test decides.
    py::object r1 = peri / py::float_(6.2);
    py::object area = cv2.attr("contourArea")(contour);
    py::object r2 = ctl::power(area / py::float_(3.14), py::float_(0.5));
    py::object vertices = len(approx);
    if (ctl::compare(call.global("abs")(r1 - r2), py::float_(0.22) * r1, Py_LT) &&
        ctl::compare(vertices, py::int_(4), Py_GT)) {
      shape = py::str("圆形");
    } else if (ctl::eq(vertices, 3)) {
      shape = py::str("三角形");
    } else if (ctl::eq(vertices, 4)) {
      auto box = ctl::unpack(cv2.attr("boundingRect")(approx), 4);
      // float() forces true division: a 100 x 98 box gives 1.02, inside 0.95 to 1.05; 100 x 80
      // gives 1.25 and takes the other label.
      py::object ar = box[2] / call.global("float")(box[3]);
      bool square = ctl::compare(py::float_(0.95), ar, Py_LE) && ctl::compare(ar, py::float_(1.05), Py_LE);
      shape = py::str(square ? "正方形" : "长方形");
    }
    // A contour matching no branch keeps the first label, so comparing with that label picks out
    // unrecognised contours.
    return ctl::equals(shape, call.arg("Shape"));
  });

  cls.def("bin_detect", {arg("img", py::list())}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    py::object pic = picture_or_frame(c);
    // Outer contours only, so holes are not listed; the picture must be single-channel and binary.
    py::object found = cv2.attr("findContours")(pic, cv2.attr("RETR_EXTERNAL"), cv2.attr("CHAIN_APPROX_SIMPLE"));
    py::object contours = c.global("imutils", "grab_contours")(found);
    py::list large;
    for (py::handle contour : contours) {
      // Only contours with area over 2000 survive; smaller specks are dropped.
      if (ctl::compare(self.attr("cnt_area")(contour), py::int_(2000), Py_GT)) large.append(contour);
    }
    return py::object(large);
  });

  cls.def("cnt_draw", {arg("c"), arg("shape")}, [](ctl::Call& call) {
    py::handle self = call.self();
    py::handle contour = call.arg("c");
    // Centroid first: a zero-area contour raises before anything is drawn.
    py::tuple centre = vision::centroid(call, contour);
    // Checked before the outline, so a label OpenCV cannot take draws nothing.
    py::object label = ctl::cv_text(call.arg("shape"));
    py::object cv2 = call.global("cv2");
    cv2.attr("drawContours")(self.attr("img"), ctl::list_of({contour}), -1, py::make_tuple(0, 255, 0), 2);
    cv2.attr("putText")(self.attr("img"), label, centre, 0, 2, py::make_tuple(0, 255, 0), 3);
    return py::none();
  });

  cls.def("cnt_center", {arg("c")}, [](ctl::Call& call) {
    py::tuple centre = vision::centroid(call, call.arg("c"));
    // Answers [cx, cy] as a list of ints.
    return py::object(ctl::list_of({centre[0], centre[1]}));
  });
}

}  // namespace imaging
