// The black line on a light ground: its offset from the middle, its angle,
// whether it is there and whether it is dashed; the 1-forms measure a given
// binary picture (or the current frame), the 2-forms make one from the frame.
#include "imaging.h"

namespace imaging {
namespace {

// The line picture of the 2-form measurements: grey, Otsu and dilation on a
// copy, so the current frame stays as it is.
py::object line_picture(const Call& c) {
  py::object cv2 = c.global("cv2");
  py::object pic = c.self().attr("img").attr("copy")();
  pic = cv2.attr("cvtColor")(pic, cv2.attr("COLOR_BGR2GRAY"));
  pic = ctl::unpack(cv2.attr("threshold")(pic, 0, 255, cv2.attr("THRESH_OTSU")), 2)[1];
  return morph_twice(c, "dilate", pic);
}

}  // namespace

void def_black_line(ctl::ClassBuilder& cls) {
  cls.def("offset_calculate1", {arg("y", -1), arg("img", py::list())}, [](ctl::Call& c) {
    py::object pic = picture_or_frame(c);
    py::object y = py::reinterpret_borrow<py::object>(c.arg("y"));
    // The height is read only for the default row: a given row needs no shape.
    if (ctl::eq(y, -1)) y = ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2));
    py::object np = c.global("np");
    py::object row = pic[y];
    py::object dark = ctl::equals(row, py::int_(0));
    py::object count = np.attr("sum")(dark);
    py::object where = np.attr("where")(dark);
    if (ctl::eq(count, 0)) return py::object(py::int_(0));
    py::object cols = where[py::int_(0)];
    py::object center = (py::object(cols[py::int_(0)]) + py::object(cols[py::int_(-1)])) / py::int_(2);
    py::object middle = ctl::floordiv(pic.attr("shape")[py::int_(1)], py::int_(2));
    return c.global("int")(center - middle);
  });

  cls.def("line_angle1", {arg("img", py::list())}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object pic = picture_or_frame(c);
    py::object h = pic.attr("shape")[py::int_(0)];
    py::object half = ctl::floordiv(h, py::int_(2));
    py::object range = c.global("range");
    py::object offset = self.attr("offset_calculate1");
    py::list up, down;
    for (py::handle i : range(0, half, 10)) up.append(offset(i, pic));
    for (py::handle i : range(half, h, 10)) down.append(offset(i, pic));
    py::object sum = c.global("sum"), len = c.global("len");
    py::object a = ctl::floordiv(sum(up), len(up));
    py::object b = ctl::floordiv(sum(down), len(down));
    return ctl::floordiv(a - b, py::int_(180));
  });

  cls.def("offset1", {arg("img", py::list())}, [](ctl::Call& c) {
    py::object pic = picture_or_frame(c);
    py::object row = pic[ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2))];
    py::object dark = ctl::equals(row, py::int_(0));
    py::object count = c.global("np", "sum")(dark);
    return py::object(py::bool_(ctl::compare(count, py::int_(0), Py_GT)));
  });

  cls.def("dotted_line1", {arg("img", py::list())}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object pic = picture_or_frame(c);
    py::object blobs = self.attr("bin_detect")(pic);
    py::list columns;
    for (py::handle blob : blobs) {
      if (ctl::compare(self.attr("cnt_area")(blob), py::int_(3000), Py_GT))
        columns.append(vision::centroid(c, blob)[0]);
    }
    if (ctl::compare(c.global("len")(columns), py::int_(2), Py_LT)) return py::object(py::bool_(false));
    py::object np = c.global("np");
    py::object spread = np.attr("std")(np.attr("array")(columns));
    return py::object(py::bool_(ctl::compare(spread, py::int_(150), Py_LE)));
  });

  cls.def("offset_calculate2", {}, [](ctl::Call& c) {
    py::object pic = line_picture(c);
    py::object y = ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2));
    return c.self().attr("offset_calculate1")(y, pic);
  });

  cls.def("line_angle2", {}, [](ctl::Call& c) { return c.self().attr("line_angle1")(line_picture(c)); });

  cls.def("offset2", {}, [](ctl::Call& c) { return c.self().attr("offset1")(line_picture(c)); });

  cls.def("dotted_line2", {}, [](ctl::Call& c) { return c.self().attr("dotted_line1")(line_picture(c)); });
}

}  // namespace imaging
