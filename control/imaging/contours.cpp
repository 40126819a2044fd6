// Contours of a binary picture: their area, shape, centre and outline.
#include "imaging.h"

namespace imaging {

py::object cnt_area(Call& c) { return c.global("cv2", "contourArea")(c.arg("cnt")); }

py::object detect(Call& c) {
  py::object cv2 = c.global("cv2");
  py::handle contour = c.arg("c");
  py::object len = c.global("len");
  py::str shape("未知形状");
  py::object peri = cv2.attr("arcLength")(contour, true);
  py::object approx = cv2.attr("approxPolyDP")(contour, py::float_(0.04) * peri, true);
  py::object r1 = peri / py::float_(6.2);
  py::object area = cv2.attr("contourArea")(contour);
  py::object r2 = ctl::power(area / py::float_(3.14), py::float_(0.5));
  py::object vertices = len(approx);
  if (ctl::compare(c.global("abs")(r1 - r2), py::float_(0.22) * r1, Py_LT) &&
      ctl::compare(vertices, py::int_(4), Py_GT)) {
    shape = py::str("圆形");
  } else if (ctl::compare(vertices, py::int_(3), Py_EQ)) {
    shape = py::str("三角形");
  } else if (ctl::compare(vertices, py::int_(4), Py_EQ)) {
    auto box = ctl::unpack(cv2.attr("boundingRect")(approx), 4);
    py::object ar = box[2] / c.global("float")(box[3]);
    bool square = ctl::compare(py::float_(0.95), ar, Py_LE) && ctl::compare(ar, py::float_(1.05), Py_LE);
    shape = py::str(square ? "正方形" : "长方形");
  }
  return ctl::equals(shape, c.arg("Shape"));
}

py::object bin_detect(Call& c) {
  py::handle self = c.self();
  py::object cv2 = c.global("cv2");
  py::object pic = picture_or_frame(c);
  py::object found = cv2.attr("findContours")(pic, cv2.attr("RETR_EXTERNAL"), cv2.attr("CHAIN_APPROX_SIMPLE"));
  py::object contours = c.global("imutils", "grab_contours")(found);
  py::list large;
  for (py::handle contour : contours) {
    if (ctl::compare(self.attr("cnt_area")(contour), py::int_(2000), Py_GT)) large.append(contour);
  }
  return py::object(large);
}

py::object cnt_draw(Call& c) {
  py::handle self = c.self();
  py::handle contour = c.arg("c");
  py::tuple centre = vision::centroid(c, contour);
  // Checked before the outline, so a label OpenCV cannot take draws nothing.
  py::object label = ctl::cv_text(c.arg("shape"));
  py::object cv2 = c.global("cv2");
  cv2.attr("drawContours")(self.attr("img"), ctl::list_of({contour}), -1, py::make_tuple(0, 255, 0), 2);
  cv2.attr("putText")(self.attr("img"), label, centre, 0, 2, py::make_tuple(0, 255, 0), 3);
  return py::none();
}

py::object cnt_center(Call& c) {
  py::tuple centre = vision::centroid(c, c.arg("c"));
  return py::object(ctl::list_of({centre[0], centre[1]}));
}

}  // namespace imaging
