// control.imaging: the camera, the current frame, windows and pictures.
#include "ctl.h"

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {

// Docstring attached to pic_read; it is text only and changes nothing the function does.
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

// Docstring of basicImg.__init__.
const char* const kInitDoc = "\n        默认属性都放在此处\n        ";

// The picture a method works on: its `img` argument, or the current frame
// when that argument is empty.
py::object picture_or_frame(const Call& c, size_t index) {
  // The argument's len() decides, so the empty-list default, an empty string or a zero-row array
  // all fall back to self.img, while None raises inside len().
  py::handle given = c[index];
  if (ctl::compare(c.global("len")(given), py::int_(0), Py_EQ)) return c.self().attr("img");
  return py::reinterpret_borrow<py::object>(given);
}

// What cv2.imshow converts: an array, a number, a tuple, None or its own
// matrices.
bool shows(const Call& c, py::handle pic) {
  PyObject* p = pic.ptr();
  // Checked first because they need no module lookup; they are the scalar and tuple forms imshow
  // converts.
  if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p) || PyTuple_Check(p)) return true;
  py::object np = c.global("np");
  if (py::isinstance(pic, np.attr("ndarray")) || py::isinstance(pic, np.attr("generic"))) return true;
  py::object cv2 = c.global("cv2");
  if (py::isinstance(pic, cv2.attr("UMat"))) return true;
  // cuda_GpuMat exists only in builds that have it, so a missing attribute reads as None and such
  // a build accepts nothing further here.
  py::object cuda_mat = py::getattr(cv2, "cuda_GpuMat", py::none());
  return !cuda_mat.is_none() && py::isinstance(pic, cuda_mat);
}

// Raised as cv2.error by show_image, so callers that catch cv2.error see the same type and message
// shape as a refusal from imshow itself.
const char* const kNotAPicture =
    "(-5:Bad argument) in function 'imshow'\n"
    "> Overload resolution failed:\n"
    ">  - mat is not a numpy array, neither a scalar\n";

// cv2.erode / cv2.dilate of a picture with the default 3 x 3 kernel, twice.
py::object morph_twice(const Call& c, const char* op, py::handle pic) {
  py::dict kw;
  // A None kernel makes OpenCV use its 3 x 3 default; iterations=2 applies the operation twice in
  // one call.
  kw["iterations"] = 2;
  return c.global("cv2", op)(pic, py::none(), **kw);
}

// The line picture of the 2-form measurements: grey, Otsu and dilation on a
// copy, so the current frame stays as it is.
py::object line_picture(const Call& c) {
  py::object cv2 = c.global("cv2");
  py::object pic = c.self().attr("img").attr("copy")();
  pic = cv2.attr("cvtColor")(pic, cv2.attr("COLOR_BGR2GRAY"));
  // threshold answers (level, picture) and index 1 keeps the picture; with Otsu the 0 is replaced
  // by the computed level, brighter pixels become 255 and the rest 0, so the line ends up as the 0
  // values the 1-forms count.
  pic = ctl::unpack(cv2.attr("threshold")(pic, 0, 255, cv2.attr("THRESH_OTSU")), 2)[1];
  // Dilation grows the 255 areas, which thins the dark line and removes small dark specks before
  // measuring.
  return morph_twice(c, "dilate", pic);
}

// `a ** b`.
py::object power(py::handle a, py::handle b) {
  // Py_None as third argument means plain two-argument power with no modulus; a NULL result turns
  // the pending Python error into a C++ exception.
  PyObject* r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `a == b`, the interpreter's result object.
py::object equals(py::handle a, py::handle b) {
  // Kept as an object rather than a bool: for a numpy row it is an element-wise boolean array,
  // which np.sum and np.where need.
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// int(m10 / m00), int(m01 / m00) of a contour's moments.
std::pair<py::object, py::object> centroid(const Call& c, py::handle contour) {
  py::object mom = c.global("cv2", "moments")(contour);
  py::object to_int = c.global("int");
  py::object m00 = mom["m00"];
  // m00 is zero for a contour with no area, and this division then raises ZeroDivisionError; int()
  // truncates toward zero, so 120.7 gives 120.
  py::object cx = to_int(py::object(mom["m10"]) / m00);
  py::object cy = to_int(py::object(mom["m01"]) / m00);
  return {cx, cy};
}

void define_basic_img(ctl::Module& m) {
  auto cls = m.cls("basicImg");

  // Sets what other methods read, except `ret` and `Type`, which get_img and the two colour
  // conversions add later.
  cls.def("__init__", {}, [](Call& c) {
    py::handle self = c.self();
    py::setattr(self, "img", py::none());
    py::setattr(self, "cam", py::none());
    // er_data starts as the string "none", not None; erweima_detect resets it to the same value.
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
    py::object source = ctl::cv_text(c[1]);
    // A capture left open would keep the device busy.
    py::object old = self.attr("cam");
    if (!old.is_none()) old.attr("release")();
    // The new capture replaces cam even when it did not open; get_img then reports the failure
    // through ret.
    py::setattr(self, "cam", c.global("cv2", "VideoCapture")(source));
    return py::none();
  });

  cls.def("close_camera", {}, [](Call& c) {
    // With cam still None this raises AttributeError, so camera must be called first; the released
    // capture stays in cam.
    c.self().attr("cam").attr("release")();
    return py::none();
  });

  cls.def("get_img", {}, [](Call& c) {
    py::handle self = c.self();
    // read answers (ok, frame); the frame is stored only when ok is true, so a failed read leaves
    // the previous frame in img and ret tells callers which happened.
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
    // Flip code 1 mirrors left to right; any isflip other than 1 leaves img untouched.
    if (ctl::compare(c[1], py::int_(1), Py_EQ)) py::setattr(self, "img", c.global("cv2", "flip")(self.attr("img"), 1));
    return py::none();
  });

  // The mode default is read from the module's cv2 once, when the class is built, so cv2 must be
  // set on the module before define_basic_img runs.
  cls.def("get_frame", {arg("path"), arg("mode", m.get("cv2").attr("IMREAD_COLOR"))},
          [](Call& c) {
            // Loading through pic_read lets paths with non-ASCII characters work; data imdecode
            // cannot decode makes img None.
            py::setattr(c.self(), "img", c.global("pic_read")(c[1], c[2]));
            return py::none();
          });

  cls.def("name_windows", {arg("name")}, [](Call& c) {
    c.global("cv2", "namedWindow")(ctl::cv_text(c[1]), c.global("cv2", "WINDOW_AUTOSIZE"));
    return py::none();
  });

  cls.def("close_windows", {}, [](Call& c) {
    c.global("cv2", "destroyAllWindows")();
    return py::none();
  });

  cls.def("show_image", {arg("windows_name"), arg("img", py::list())}, [](Call& c) {
    py::object cv2 = c.global("cv2");
    py::object name = ctl::cv_text(c[1]);
    // Argument 2 is img; the empty-list default shows the current frame.
    py::object pic = picture_or_frame(c, 2);
    // cv2.imshow refuses a picture it cannot convert (a list, a str), but
    // with a window open and a Ctrl-C arriving meanwhile it crashes instead:
    // refuse it here in its own words.
    if (!shows(c, pic)) {
      PyErr_SetObject(cv2.attr("error").ptr(), py::str(kNotAPicture).ptr());
      throw py::error_already_set();
    }
    cv2.attr("imshow")(name, pic);
    return py::none();
  });

  cls.def("write_image", {arg("pic_name"), arg("jpg_png", false)}, [](Call& c) {
    // jpg_png true gives ".jpg", the false default ".png"; write_image("a", True) builds
    // picture_path + "a.jpg".
    py::str ext(ctl::truthy(c[2]) ? ".jpg" : ".png");
    // Plain + concatenation: picture_path and pic_name must both be str, and no separator is put
    // between them.
    py::object path = c.global("picture_path") + c[1] + ext;
    py::object written = c.global("cv2", "imwrite")(ctl::cv_text(path), c.self().attr("img"));
    // imwrite answers False when nothing was written: say so.
    if (ctl::truthy(written))
      ctl::print(c, {py::str("图片已保存到："), path});
    else
      ctl::print(c, {py::str("图片保存失败："), path});
    return py::none();
  });

  cls.def("resize", {arg("newsize", py::make_tuple(1, 1))}, [](Call& c) {
    py::handle self = c.self();
    // newsize is cv2.resize's dsize, (width, height); the default (1, 1) shrinks the frame to a
    // single pixel.
    py::setattr(self, "img", c.global("cv2", "resize")(self.attr("img"), c[1]));
    return py::none();
  });

  cls.def("delay", {arg("time", 1)}, [](Call& c) {
    try {
      ctl::wait_key(c, c[1]);
    } catch (py::error_already_set& e) {
      // A Ctrl-C during the wait ends only the wait and delay returns None; any other error
      // propagates.
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return py::none();
  });

  cls.def("erosion", {}, [](Call& c) {
    // The eroded picture replaces img; on a binary picture this shrinks the white areas.
    py::setattr(c.self(), "img", morph_twice(c, "erode", c.self().attr("img")));
    return py::none();
  });

  cls.def("dilation", {}, [](Call& c) {
    py::setattr(c.self(), "img", morph_twice(c, "dilate", c.self().attr("img")));
    return py::none();
  });

  cls.def("BGR2GRAY", {}, [](Call& c) {
    py::handle self = c.self();
    // Needs a three-channel BGR img; afterwards img is single-channel, which GRAY2BIN requires.
    py::setattr(self, "img", c.global("cv2", "cvtColor")(self.attr("img"), c.global("cv2", "COLOR_BGR2GRAY")));
    py::setattr(self, "Type", py::str("灰度图"));
    return py::none();
  });

  cls.def("GRAY2BIN", {}, [](Call& c) {
    py::handle self = c.self();
    // Otsu needs an 8-bit single-channel picture, so BGR2GRAY comes first; the 0 is ignored, the
    // computed level is discarded and only the picture at index 1 is kept.
    auto res = ctl::unpack(c.global("cv2", "threshold")(self.attr("img"), 0, 255, c.global("cv2", "THRESH_OTSU")), 2);
    py::setattr(self, "img", res[1]);
    py::setattr(self, "Type", py::str("二值化图"));
    return py::none();
  });

  cls.def("decodeDisplay", {arg("image")}, [](Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    // Decoding reads `image`, but the drawing goes on self.img, so erweima_detect can decode a
    // grey copy and still draw in colour.
    py::object barcodes = c.global("pyzbar", "decode")(c[1]);
    py::object frame = self.attr("img");
    for (py::handle barcode : barcodes) {
      auto r = ctl::unpack(barcode.attr("rect"), 4);
      py::object x = r[0], y = r[1], w = r[2], h = r[3];
      py::object to_int = c.global("int");
      py::int_ two(2);
      // rect is (x, y, w, h); for (100, 50, 40, 60) the red box spans (100, 50) to (140, 110) and
      // the blue circle sits at (120, 80) with radius 30.
      cv2.attr("rectangle")(frame, py::make_tuple(x, y), py::make_tuple(x + w, y + h),
                            py::make_tuple(0, 0, 255), 5);
      cv2.attr("circle")(frame, py::make_tuple(to_int(x + w / two), to_int(y + h / two)), to_int(h / two),
                         py::make_tuple(255, 0, 0), 5);
      // Data that is not UTF-8 must not cost the symbols after it.
      py::object text = barcode.attr("data").attr("decode")("utf-8", "replace");
      // Each symbol overwrites er_data and QR_code_data, so the last one decoded wins; with no
      // symbols they keep their earlier values.
      py::setattr(self, "er_data", text);
      py::setattr(self, "QR_code_data", self.attr("er_data"));
    }
    self.attr("name_windows")("Result of QRcode");
    // frame is self.img itself, drawn on in place, so the boxes stay in the current frame after
    // this call.
    self.attr("show_image")("Result of QRcode", frame);
    return py::none();
  });

  cls.def("erweima_detect", {}, [](Call& c) {
    py::handle self = c.self();
    py::object frame = self.attr("img");
    // Reset first, so a frame without codes leaves "none" rather than the previous result.
    py::setattr(self, "er_data", py::str("none"));
    py::setattr(self, "QR_code_data", self.attr("er_data"));
    // The grey copy is only decoded; the colour frame in img is left for the drawing.
    py::object gray = c.global("cv2", "cvtColor")(frame, c.global("cv2", "COLOR_BGR2GRAY"));
    self.attr("decodeDisplay")(gray);
    return py::none();
  });

  cls.def("beauty_face", {}, [](Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    // Tuning values 3 (filter size and strength) and 2 (blur size).
    py::int_ v1(3), v2(2);
    // These give dx = 15 and fc = 37.5 for the bilateral filter and ksize = 3 for the Gaussian
    // blur.
    py::object dx = v1 * py::int_(5);
    py::object fc = v1 * py::float_(12.5);
    py::object ksize = py::int_(2) * v2 - py::int_(1);
    py::object frame = self.attr("img");
    py::object temp1 = cv2.attr("bilateralFilter")(frame, dx, fc, fc);
    // cv2.subtract saturates at 0, keeping only where smoothing brightened; on a three-channel
    // frame only the first three values of each added tuple apply.
    py::object temp2 = cv2.attr("subtract")(temp1, frame);
    temp2 = cv2.attr("add")(temp2, py::make_tuple(10, 10, 10, 128));
    py::object temp3 = cv2.attr("GaussianBlur")(temp2, py::make_tuple(ksize, ksize), 0);
    py::object temp4 = cv2.attr("add")(frame, temp3);
    // 10% original plus 90% smoothed; the result goes only to the window and img is not replaced.
    py::object dst = cv2.attr("addWeighted")(frame, 0.1, temp4, 0.9, 0.0);
    dst = cv2.attr("add")(dst, py::make_tuple(10, 10, 10, 255));
    self.attr("name_windows")("after_beauty");
    self.attr("show_image")("after_beauty", dst);
    return py::none();
  });

  cls.def("offset_calculate1", {arg("y", -1), arg("img", py::list())}, [](Call& c) {
    py::object pic = picture_or_frame(c, 2);
    py::object y = py::reinterpret_borrow<py::object>(c[1]);
    // The height is read only for the default row: a given row needs no shape.
    if (ctl::compare(y, py::int_(-1), Py_EQ)) y = ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2));
    py::object np = c.global("np");
    py::object row = pic[y];
    py::object dark = equals(row, py::int_(0));
    py::object count = np.attr("sum")(dark);
    py::object where = np.attr("where")(dark);
    // No dark pixel answers 0, the same as a line right on the middle.
    if (ctl::compare(count, py::int_(0), Py_EQ)) return py::object(py::int_(0));
    py::object cols = where[py::int_(0)];
    // Only the first and last dark columns count, so two separate dark parts give the midpoint of
    // their outer ends; width 640 with dark columns 400 to 420 gives centre 410.0, middle 320,
    // result 90, and a line left of the middle gives a negative value.
    py::object center = (py::object(cols[py::int_(0)]) + py::object(cols[py::int_(-1)])) / py::int_(2);
    py::object middle = ctl::floordiv(pic.attr("shape")[py::int_(1)], py::int_(2));
    // int() truncates toward zero: 320.5 - 320 gives 0.
    return c.global("int")(center - middle);
  });

  cls.def("line_angle1", {arg("img", py::list())}, [](Call& c) {
    py::handle self = c.self();
    py::object pic = picture_or_frame(c, 1);
    py::object h = pic.attr("shape")[py::int_(0)];
    py::object half = ctl::floordiv(h, py::int_(2));
    py::object range = c.global("range");
    py::object offset = self.attr("offset_calculate1");
    py::list up, down;
    // Rows every 10 pixels: for h = 480, up samples rows 0 to 230 and down 240 to 470, 24 each; a
    // picture under two rows leaves up empty and the division by its length raises.
    for (py::handle i : range(0, half, 10)) up.append(offset(i, pic));
    for (py::handle i : range(half, h, 10)) down.append(offset(i, pic));
    py::object sum = c.global("sum"), len = c.global("len");
    // Floor means of both halves, then their difference floor-divided by 180: a - b = 180 gives 1,
    // while a - b = -10 gives -1, since floor division rounds down.
    py::object a = ctl::floordiv(sum(up), len(up));
    py::object b = ctl::floordiv(sum(down), len(down));
    return ctl::floordiv(a - b, py::int_(180));
  });

  cls.def("offset1", {arg("img", py::list())}, [](Call& c) {
    py::object pic = picture_or_frame(c, 1);
    py::object row = pic[ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2))];
    py::object dark = equals(row, py::int_(0));
    py::object count = c.global("np", "sum")(dark);
    // True when the middle row holds any pixel equal to 0.
    return py::object(py::bool_(ctl::compare(count, py::int_(0), Py_GT)));
  });

  cls.def("dotted_line1", {arg("img", py::list())}, [](Call& c) {
    py::handle self = c.self();
    py::object pic = picture_or_frame(c, 1);
    py::object blobs = self.attr("bin_detect")(pic);
    py::list columns;
    for (py::handle blob : blobs) {
      // bin_detect already keeps areas over 2000; this stricter 3000 also keeps m00 well away from
      // zero for centroid.
      if (ctl::compare(self.attr("cnt_area")(blob), py::int_(3000), Py_GT))
        columns.append(centroid(c, blob).first);
    }
    // Fewer than two large pieces cannot show a dashed line, so False.
    if (ctl::compare(c.global("len")(columns), py::int_(2), Py_LT)) return py::object(py::bool_(false));
    py::object np = c.global("np");
    py::object spread = np.attr("std")(np.attr("array")(columns));
    // Pieces stacked in one column pass: x centres 300, 310 and 320 have standard deviation about
    // 8.2, well under 150, giving True.
    return py::object(py::bool_(ctl::compare(spread, py::int_(150), Py_LE)));
  });

  cls.def("offset_calculate2", {}, [](Call& c) {
    // line_picture works on a copy, so self.img keeps its colour frame.
    py::object pic = line_picture(c);
    py::object y = ctl::floordiv(pic.attr("shape")[py::int_(0)], py::int_(2));
    return c.self().attr("offset_calculate1")(y, pic);
  });

  cls.def("line_angle2", {}, [](Call& c) { return c.self().attr("line_angle1")(line_picture(c)); });

  cls.def("offset2", {}, [](Call& c) { return c.self().attr("offset1")(line_picture(c)); });

  cls.def("dotted_line2", {}, [](Call& c) { return c.self().attr("dotted_line1")(line_picture(c)); });

  cls.def("cnt_area", {arg("cnt")}, [](Call& c) { return c.global("cv2", "contourArea")(c[1]); });

  cls.def("detect", {arg("c"), arg("Shape")}, [](Call& c) {
    py::object cv2 = c.global("cv2");
    py::handle contour = c[1];
    py::object len = c.global("len");
    py::str shape("未知形状");
    // Closed perimeter; the approxPolyDP tolerance is 4% of it, so small wiggles merge into one
    // edge.
    py::object peri = cv2.attr("arcLength")(contour, true);
    py::object approx = cv2.attr("approxPolyDP")(contour, py::float_(0.04) * peri, true);
    // r1 and r2 are radius estimates from perimeter and from area; for a square of side 10, r1 is
    // about 6.45 and r2 about 5.64, a gap of 0.81 under 0.22 times r1 (about 1.42), yet 4 vertices
    // is not more than 4, so the square test decides.
    py::object r1 = peri / py::float_(6.2);
    py::object area = cv2.attr("contourArea")(contour);
    py::object r2 = power(area / py::float_(3.14), py::float_(0.5));
    py::object vertices = len(approx);
    if (ctl::compare(c.global("abs")(r1 - r2), py::float_(0.22) * r1, Py_LT) &&
        ctl::compare(vertices, py::int_(4), Py_GT)) {
      shape = py::str("圆形");
    } else if (ctl::compare(vertices, py::int_(3), Py_EQ)) {
      shape = py::str("三角形");
    } else if (ctl::compare(vertices, py::int_(4), Py_EQ)) {
      auto box = ctl::unpack(cv2.attr("boundingRect")(approx), 4);
      // float() forces true division: a 100 x 98 box gives 1.02, inside 0.95 to 1.05, and takes
      // one label; 100 x 80 gives 1.25 and takes the other.
      py::object ar = box[2] / c.global("float")(box[3]);
      bool square = ctl::compare(py::float_(0.95), ar, Py_LE) && ctl::compare(ar, py::float_(1.05), Py_LE);
      shape = py::str(square ? "正方形" : "长方形");
    }
    // Answers whether the chosen label equals Shape; a contour matching no branch keeps the first
    // label.
    return equals(shape, c[2]);
  });

  cls.def("bin_detect", {arg("img", py::list())}, [](Call& c) {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    py::object pic = picture_or_frame(c, 1);
    // RETR_EXTERNAL lists only outer contours, so holes inside a shape are skipped; findContours
    // needs a single-channel binary picture.
    py::object found = cv2.attr("findContours")(pic, cv2.attr("RETR_EXTERNAL"), cv2.attr("CHAIN_APPROX_SIMPLE"));
    // grab_contours picks the contour list out of findContours' result, whose tuple length differs
    // between OpenCV versions.
    py::object contours = c.global("imutils", "grab_contours")(found);
    py::list large;
    for (py::handle contour : contours) {
      if (ctl::compare(self.attr("cnt_area")(contour), py::int_(2000), Py_GT)) large.append(contour);
    }
    return py::object(large);
  });

  cls.def("cnt_draw", {arg("c"), arg("shape")}, [](Call& c) {
    py::handle self = c.self();
    // Centroid first: a zero-area contour raises here before anything is drawn.
    auto [cx, cy] = centroid(c, c[1]);
    // Checked before the outline, so a label OpenCV cannot take draws nothing.
    py::object label = ctl::cv_text(c[2]);
    py::object cv2 = c.global("cv2");
    py::list one;
    one.append(c[1]);
    // -1 draws every contour of the one-item list, green and 2 pixels wide, straight onto
    // self.img.
    cv2.attr("drawContours")(self.attr("img"), one, -1, py::make_tuple(0, 255, 0), 2);
    // Text in font 0, scale 2, thickness 3, with its bottom-left corner at the centroid.
    cv2.attr("putText")(self.attr("img"), label, py::make_tuple(cx, cy), 0, 2, py::make_tuple(0, 255, 0), 3);
    return py::none();
  });

  cls.def("cnt_center", {arg("c")}, [](Call& c) {
    auto [cx, cy] = centroid(c, c[1]);
    py::list center;
    center.append(cx);
    center.append(cy);
    return py::object(center);
  });

  cls.done();
}

}  // namespace

CTL_MODULE(imaging, module) {
  ctl::Module m(module);
  m.set("os", m.import("os"));
  // cv2 must be set before define_basic_img, which reads it for get_frame's default.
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
    // mode is an IMREAD_* flag; imdecode answers None for bytes it cannot decode, while a missing
    // file already raises in fromfile.
    return py::object(c.global("cv2").attr("imdecode")(data, c[1]));
  }, kPicReadDoc);

  // Defined last, after every global its methods look up has been set.
  define_basic_img(m);
}
