// control.perception: Img, built on imaging's basicImg: face detection with
// overlays, colour thresholds and colour tracking.
#include "ctl.h"

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {

// The same title names the window, receives the wheel handler and shows the result; the handler
// only works when all three match.
const char* const kFaceWindow = "face detect result";

py::object slice(py::handle start, py::handle stop) { return ctl::builtin("slice")(start, stop); }

// Sets a Python ValueError and throws, so the error reaches the caller as that exception with this
// message.
[[noreturn]] void raise_value_error(const std::string& msg) {
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  throw py::error_already_set();
}

// `field == n` for a field of the instance.
bool field_is(const Call& c, const char* field, int n) {
  return ctl::compare(c.self().attr(field), py::int_(n), Py_EQ);
}

// True for an error a guard may swallow: an Exception, not an interrupt or exit.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The module-wide overlay offset, changed by delta.
void shift_move(const Call& c, int delta) {
  // `move` is one module global, read and written through c.globals(), so every Img and every
  // wheel handler shares it; move 0 with delta -10 leaves -10.
  py::object move = c.global("move");
  c.globals()["move"] = move + py::int_(delta);
}

// ---- face overlays ---------------------------------------------------------------

// Pastes overlay into rows r0:r1, columns c0:c1 of picture: its non-zero
// channel values replace the frame's, its zeros let the frame show through.
// A region cut off by an edge does not fit and raises.
void paste(const Call& c, py::handle picture, py::handle overlay, py::handle r0, py::handle r1,
           py::handle c0, py::handle c1) {
  // A negative start would count from the bottom edge and land the overlay there.
  if (r0 < py::int_(0)) raise_value_error("overlay starts above the frame");
  py::object rows = slice(r0, r1), cols = slice(c0, c1);
  py::object key = py::make_tuple(rows, cols);
  // A basic slice of a NumPy array is a view, so the zeroing below writes straight into picture;
  // the sum is then stored back through the same key.
  py::object region = picture[key];
  py::object rs = region.attr("shape"), os = overlay.attr("shape");
  // A slice past an edge comes back shorter: with a 480-row frame, rows 450:510 give 30 rows
  // against a 60-row overlay, and this raises.
  if (ctl::compare(rs[py::int_(0)], os[py::int_(0)], Py_NE) ||
      ctl::compare(rs[py::int_(1)], os[py::int_(1)], Py_NE))
    raise_value_error("overlay does not fit the frame");
  // Frame values are cleared wherever the overlay is non-zero, so the sum that follows never
  // overflows uint8: each element is either the overlay's or the frame's.
  region[c.global("np", "not_equal")(overlay, 0)] = py::int_(0);
  picture[key] = region + overlay;
}

// Light pixels of a resized overlay (1 in the 0/1 threshold picture) become
// transparent zeros.
void drop_light(const Call& c, py::handle overlay, py::handle thresh, py::handle type) {
  // maxval 1 makes a 0/1 picture. With THRESH_OTSU the threshold is chosen from the picture and
  // the 0 passed in is ignored; for the mask, grey values above 245 become transparent.
  py::object grey = c.global("cv2", "cvtColor")(overlay, c.global("cv2", "COLOR_BGR2GRAY"));
  auto res = ctl::unpack(c.global("cv2", "threshold")(grey, thresh, 1, type), 2);
  // res[1] is the thresholded picture (res[0] is the threshold used); a two-dimensional mask
  // indexes whole pixels, so all three channels are zeroed.
  overlay[c.global("np", "equal")(res[1], 1)] = py::int_(0);
}

void paste_overlays(const Call& c, py::handle img_new, py::handle x, py::handle y, py::handle w,
                    py::handle h) {
  py::handle self = c.self();
  // Both overlays come from the one picture named by `pht`, the one chosen last, even when both
  // flags are set.
  py::object drc = c.global("cv2", "imread")(self.attr("pht"));
  if (field_is(c, "flag_cap", 1)) {
    // The hat fills the whole space above the face.
    py::object hat1 = c.global("cv2", "resize")(drc, py::make_tuple(w, y));
    drop_light(c, hat1, py::int_(0), c.global("cv2", "THRESH_BINARY") | c.global("cv2", "THRESH_OTSU"));
    py::object hh = hat1.attr("shape")[py::int_(0)], hw = hat1.attr("shape")[py::int_(1)];
    // A negative move lifts the hat, and once its start goes above row 0 the paste raises; a
    // positive one pushes it down over the face.
    paste(c, img_new, hat1, y - hh + c.global("move"), y + c.global("move"), x, x + hw);
  }
  if (field_is(c, "flag_mask", 1)) {
    // The mask covers the lower half of the face and below.
    py::object mh0 = ctl::floordiv(py::int_(2) * h, py::int_(3));
    py::object mask1 = c.global("cv2", "resize")(drc, py::make_tuple(w, mh0));
    drop_light(c, mask1, py::int_(245), c.global("cv2", "THRESH_BINARY"));
    py::object mh = mask1.attr("shape")[py::int_(0)], mw = mask1.attr("shape")[py::int_(1)];
    // The mask starts halfway down the face: y = 100, h = 90 gives row 145, so 60 rows fill
    // 145:205 before the shift.
    py::object top = y + ctl::floordiv(h, py::int_(2));
    paste(c, img_new, mask1, top + c.global("move"), top + mh + c.global("move"), x, x + mw);
  }
}

// The wheel handler of the result window: wheel backwards moves the
// overlays down, forwards up.
py::object make_adjust(const Call& c) {
  // A new Python function is built on each face_detect call; its globals are this module's, so it
  // shifts the same `move` the paste reads.
  return ctl::make_function(
      c.globals(), "adjust", "Img.face_detect.<locals>.adjust", false,
      {arg("event"), arg("x"), arg("y"), arg("flags"), arg("param")}, [](Call& a) {
        // The handler never reports a failure, whatever it is given.
        try {
          // For wheel events OpenCV carries the direction in the sign of `flags`; negative adds 10
          // to move, which moves the overlays to lower rows.
          if (ctl::compare(a[0], a.global("cv2", "EVENT_MOUSEWHEEL"), Py_EQ))
            shift_move(a, a[3] < py::int_(0) ? 10 : -10);
        } catch (py::error_already_set& e) {
          // Interrupts and exits still propagate; any other error is dropped.
          if (!ordinary(e)) throw;
        }
        return py::none();
      });
}

py::object face_detect(Call& c) {
  py::handle self = c.self();
  // Reset to "no one" on every call and replaced only when a face is found.
  py::setattr(self, "color_data", py::str("没有人"));
  // Boxes and overlays are drawn on a copy, so `img` keeps the camera frame.
  py::object img_new = c.global("np", "copy")(self.attr("img"));
  py::object grey = c.global("cv2", "cvtColor")(img_new, c.global("cv2", "COLOR_BGR2GRAY"));
  // Needs face_detect_init first: `cascade` starts as None. The scale step is 1.15 and each face
  // needs 5 neighbouring hits.
  py::object faces = self.attr("cascade").attr("detectMultiScale")(grey, 1.15, 5);
  // len covers both results detectMultiScale gives: an empty tuple when nothing is found, an array
  // of boxes otherwise.
  if (ctl::len(faces) > py::int_(0)) {
    py::setattr(self, "color_data", py::str("有人"));
    for (py::handle box : faces) {
      auto b = ctl::unpack(box, 4);
      const py::object &x = b[0], &y = b[1], &w = b[2], &h = b[3];
      // Blue in BGR, two pixels wide; drawn before the overlays, which therefore cover its edges.
      c.global("cv2", "rectangle")(img_new, py::make_tuple(x, y), py::make_tuple(x + w, y + h),
                         py::make_tuple(255, 0, 0), 2);
      // A face touching the top or left edge gets no overlay; at y = 0 the hat would have no
      // height.
      if (!(x > py::int_(0) && y > py::int_(0) &&
            (field_is(c, "flag_cap", 1) ||
             field_is(c, "flag_mask", 1))))
        continue;
      try {
        paste_overlays(c, img_new, x, y, w, h);
      } catch (py::error_already_set& e) {
        // Each failed paste moves `move` 10 back towards zero, and from zero to +10: -30 becomes
        // -20, 40 becomes 30.
        if (!ordinary(e)) throw;
        // A failed paste nudges the overlays back towards the frame.
        shift_move(c, c.global("move") > py::int_(0) ? -10 : 10);
      } catch (py::builtin_exception&) {
        shift_move(c, c.global("move") > py::int_(0) ? -10 : 10);
      }
    }
  }
  self.attr("name_windows")(kFaceWindow);
  // The window is named first so it exists when the wheel handler is attached to it.
  c.global("cv2", "setMouseCallback")(kFaceWindow, make_adjust(c));
  self.attr("show_image")(kFaceWindow, img_new);
  return py::none();
}

// ---- colour thresholds -------------------------------------------------------------

struct ColourRow {
  const char* name;
  int lower[3];
  int upper[3];
};

// HSV bounds in OpenCV's ranges (H 0–180, S and V 0–255); names must match exactly, and red covers
// only the low hue band 0–10.
constexpr ColourRow kColours[] = {
    {"red", {0, 142, 104}, {10, 255, 255}},     {"green", {35, 43, 46}, {77, 255, 255}},
    {"yellow", {26, 43, 46}, {34, 255, 255}},   {"blue", {80, 43, 46}, {124, 255, 255}},
    {"orange", {11, 43, 46}, {25, 255, 255}},   {"black", {0, 0, 0}, {180, 255, 46}},
    {"white", {0, 0, 221}, {180, 30, 255}},     {"gray", {0, 0, 46}, {180, 43, 220}},
    {"purple", {125, 43, 46}, {155, 255, 255}}, {"qing", {78, 43, 46}, {99, 255, 255}},
};

py::list int_list(const int (&v)[3]) {
  py::list l;
  for (int i : v) l.append(i);
  return l;
}

// colorLower / colorUpper as arrays of the list fields.
void set_bound_arrays(const Call& c) {
  // colorLower and colorUpper are what color_detect hands to inRange; each method that changes the
  // lists calls this so the arrays follow them.
  py::handle self = c.self();
  py::setattr(self, "colorLower", c.global("np", "array")(self.attr("color_list_lower")));
  py::setattr(self, "colorUpper", c.global("np", "array")(self.attr("color_list_upper")));
}

py::object color_detect_init(Call& c) {
  py::handle self = c.self();
  const ColourRow* row = nullptr;
  for (const auto& r : kColours)
    if (ctl::compare(c[1], py::str(r.name), Py_EQ)) {
      row = &r;
      break;
    }
  // An unknown name would keep the previous colour's bounds under the new name.
  if (!row) {
    // Builds the names in table order, joined as "red, green, …", for the error message.
    std::string known;
    for (const auto& r : kColours) known += std::string(known.empty() ? "" : ", ") + r.name;
    raise_value_error("unknown colour " + py::repr(c[1]).cast<std::string>() +
                      "; known colours: " + known);
  }
  // Fields change only after the name is known, so an unknown one leaves the old colour whole.
  py::setattr(self, "color_data", py::str("none"));
  py::setattr(self, "color_list_lower", int_list(row->lower));
  py::setattr(self, "color_list_upper", int_list(row->upper));
  set_bound_arrays(c);
  py::setattr(self, "color", c[1]);
  py::setattr(self, "mybuffer", py::int_(16));
  // appendleft puts the newest centroid first, and maxlen 16 drops the oldest beyond that.
  py::setattr(self, "pts", c.global("deque")(py::arg("maxlen") = self.attr("mybuffer")));
  py::setattr(self, "counter", py::int_(0));
  // Each maximum starts at 0 and each minimum at 255, so the first click sets both ends to that
  // pixel: H = 30 gives Hmin = Hmax = 30.
  for (const char* f : {"Hmax", "Smax", "Vmax"}) py::setattr(self, f, py::int_(0));
  for (const char* f : {"Hmin", "Smin", "Vmin"}) py::setattr(self, f, py::int_(255));
  return py::none();
}

py::object set_hsv(Call& c) {
  py::handle self = c.self();
  py::object image = self.attr("img").attr("copy")();
  py::setattr(self, "HSV", c.global("cv2", "cvtColor")(image, c.global("cv2", "COLOR_BGR2HSV")));
  c.global("cv2", "imshow")("imageHSV", self.attr("HSV"));
  c.global("cv2", "imshow")("image", image);
  // The bound getpos receives the clicks and widens the min and max fields.
  c.global("cv2", "setMouseCallback")("imageHSV", self.attr("getpos"));
  // Until any key; short waits so that Ctrl-C still ends the call.
  while (ctl::compare(c.global("cv2", "waitKey")(50), py::int_(-1), Py_EQ)) ctl::check_signals();
  py::list lower, upper;
  // Without a click the lists stay lower [255, 255, 255] and upper [0, 0, 0], and inRange then
  // matches nothing.
  for (const char* f : {"Hmin", "Smin", "Vmin"}) lower.append(self.attr(f));
  py::setattr(self, "color_list_lower", lower);
  for (const char* f : {"Hmax", "Smax", "Vmax"}) upper.append(self.attr(f));
  py::setattr(self, "color_list_upper", upper);
  set_bound_arrays(c);
  py::setattr(self, "color", c[1]);
  ctl::print(c, self.attr("colorLower"));
  ctl::print(c, self.attr("colorUpper"));
  return py::none();
}

py::object getpos(Call& c) {
  py::handle self = c.self();
  // Only a left button press counts; moves and other buttons return at once.
  if (!ctl::compare(c[1], c.global("cv2", "EVENT_LBUTTONDOWN"), Py_EQ)) return py::none();
  py::object at = py::make_tuple(c[3], c[2]);  // row y, column x
  ctl::print(c, self.attr("HSV")[at]);
  struct Test {
    int channel;
    const char* field;
    bool below;
  };
  // `below` marks a minimum, which a smaller value replaces; otherwise a larger value replaces the
  // maximum.
  for (const Test& t : {Test{0, "Hmin", true}, Test{0, "Hmax", false}, Test{1, "Smin", true},
                        Test{1, "Smax", false}, Test{2, "Vmin", true}, Test{2, "Vmax", false}}) {
    py::object v = self.attr("HSV")[at][py::int_(t.channel)];
    py::object cur = self.attr(t.field);
    if (t.below ? v < cur : v > cur) py::setattr(self, t.field, v);
  }
  return py::none();
}

py::object setcolorvalue(Call& c) {
  py::handle self = c.self();
  // The lists are stored as given, unchecked, then turned into arrays.
  py::setattr(self, "color_list_lower", c[2]);
  py::setattr(self, "color_list_upper", c[3]);
  set_bound_arrays(c);
  py::setattr(self, "color", c[1]);
  ctl::print(c, {py::str("设置阈值成功，当前阈值为："), self.attr("color_list_lower"),
                 self.attr("color_list_upper")});
  return py::none();
}

// ---- colour tracking ------------------------------------------------------------------

py::object color_detect(Call& c) {
  py::handle self = c.self();
  py::object copy = c.global("np", "copy")(self.attr("img"));
  py::setattr(self, "data", py::str("none"));
  py::setattr(self, "frame", copy);
  // img_new is the same array as frame, not a copy, so the crop below is a view of it.
  py::setattr(self, "img_new", self.attr("frame"));
  py::object hsv = c.global("cv2", "cvtColor")(self.attr("frame"), c.global("cv2", "COLOR_BGR2HSV"));
  // The bounds exist only after color_detect_init, set_hsv or setcolorvalue; img_init does not set
  // them.
  py::object mask = c.global("cv2", "inRange")(hsv, self.attr("colorLower"), self.attr("colorUpper"));
  // Two erosions remove small specks, then two dilations regrow the areas that survived.
  mask = c.global("cv2", "erode")(mask, py::none(), py::arg("iterations") = 2);
  mask = c.global("cv2", "dilate")(mask, py::none(), py::arg("iterations") = 2);
  // Contours are second to last whether the library returns two items or three.
  py::object found = c.global("cv2", "findContours")(mask.attr("copy")(), c.global("cv2", "RETR_EXTERNAL"),
                                           c.global("cv2", "CHAIN_APPROX_SIMPLE"));
  py::object cnts = found[py::int_(-2)];
  if (!(ctl::len(cnts) > py::int_(0))) {
    // With no contour the trail is cleared, and the centre and distance fall to zero.
    self.attr("pts").attr("clear")();
    py::setattr(self, "color_data", py::str("other_color"));
    py::list zero;
    zero.append(0);
    zero.append(0);
    py::setattr(self, "midle", zero);
    py::setattr(self, "distance", py::int_(0));
    return py::none();
  }
  // The contour with the largest area is the one tracked.
  py::object best = ctl::builtin("max")(cnts, py::arg("key") = c.global("cv2", "contourArea"));
  auto box = ctl::unpack(c.global("cv2", "boundingRect")(best), 4);
  const py::object &left = box[0], &top = box[1], &w = box[2], &h = box[3];
  // The crop is shown only when both sides exceed 60 pixels; otherwise img_new stays the whole
  // frame.
  if (w > py::int_(60) && h > py::int_(60)) {
    py::setattr(self, "img_new",
                self.attr("frame")[py::make_tuple(slice(top, top + h), slice(left, left + w))]);
    c.global("cv2", "imshow")("result", self.attr("img_new"));
    c.global("cv2", "waitKey")(3);
  }
  auto circle = ctl::unpack(c.global("cv2", "minEnclosingCircle")(best), 2);
  auto centre = ctl::unpack(circle[0], 2);
  py::setattr(self, "x", centre[0]);
  py::setattr(self, "y", centre[1]);
  py::setattr(self, "radius", circle[1]);
  py::object m = c.global("cv2", "moments")(best);
  py::object to_int = ctl::builtin("int");
  py::object centroid = py::make_tuple(to_int(m["m10"] / m["m00"]), to_int(m["m01"] / m["m00"]));
  // A circle of radius 5 or less returns here: x, y and radius are updated, but pts, color_data,
  // distance and midle keep their earlier values.
  if (!(py::object(self.attr("radius")) > py::int_(5))) return py::none();
  self.attr("pts").attr("appendleft")(centroid);
  py::setattr(self, "color_data", self.attr("color"));
  // Centre of the bounding box by true division: left 100 and w 61 give 130.5.
  py::object X = left + w / py::int_(2), Y = top + h / py::int_(2);
  py::object pow = ctl::builtin("pow");
  // Distance from the point (250, 250): a centre of (253, 254) gives 5.
  py::setattr(self, "distance",
              c.global("math").attr("sqrt")(pow(X - py::int_(250), 2) + pow(Y - py::int_(250), 2)));
  py::list midle;
  midle.append(X);
  midle.append(Y);
  py::setattr(self, "midle", midle);
  return py::none();
}

// ---- the class ----------------------------------------------------------------------------

py::object img_init(Call& c) {
  py::handle self = c.self();
  // basicImg's initialiser runs first, then the fields below are added.
  ctl::builtin("super")(c.global("Img"), self).attr("__init__")();
  py::setattr(self, "ID", py::str(""));
  py::setattr(self, "model_ID", self.attr("ID"));
  py::setattr(self, "data_path", py::none());
  py::setattr(self, "save_model_name", py::none());
  py::setattr(self, "face_model", c.global("model_path") + py::str("face_0.xml"));
  py::setattr(self, "face_detector", c.global("cv2", "CascadeClassifier")(self.attr("face_model")));
  py::setattr(self, "faces", py::none());
  py::setattr(self, "ids", py::none());
  py::setattr(self, "face_name", py::str("none"));
  py::setattr(self, "recognizer", c.global("cv2", "face").attr("LBPHFaceRecognizer_create")());
  py::setattr(self, "Type", py::none());
  py::setattr(self, "path", py::str(""));
  py::setattr(self, "cascade", py::none());
  py::setattr(self, "color_data", py::str("no_people"));
  py::setattr(self, "pht", py::str(""));
  py::setattr(self, "flag_cap", py::int_(0));
  py::setattr(self, "flag_mask", py::int_(0));
  py::object solutions = c.global("mp").attr("solutions");
  py::setattr(self, "mp_hands", solutions.attr("hands"));
  py::setattr(self, "mp_drawing", solutions.attr("drawing_utils"));
  py::setattr(self, "mp_pose", solutions.attr("pose"));
  py::setattr(self, "mp_drawing_styles", solutions.attr("drawing_styles"));
  // Each Img builds its own Hands and Pose objects with default settings.
  py::setattr(self, "hands", self.attr("mp_hands").attr("Hands")());
  py::setattr(self, "pose", self.attr("mp_pose").attr("Pose")());
  return py::none();
}

// Sets a field from the overlay name, raises the flag and detects.
py::object choose_overlay(Call& c, const char* flag) {
  py::handle self = c.self();
  // The overlay picture is d_path, the name and ".jpg"; paste_overlays reads it on each detection.
  py::setattr(self, "pht", c.global("d_path") + c[1] + py::str(".jpg"));
  // Flags are never lowered: face_cap then face_mask draws both, each from the picture chosen
  // last.
  py::setattr(self, flag, py::int_(1));
  self.attr("face_detect")();
  return py::none();
}

void define_img(ctl::Module& m) {
  auto cls = m.cls("Img", py::make_tuple(m.get("basicImg")));
  cls.def("__init__", {}, img_init);

  cls.def("face_detect_init", {arg("model_name")}, [](Call& c) {
    py::handle self = c.self();
    // The cascade file is model_path, the name and ".xml"; face_detect uses the classifier built
    // from it.
    py::setattr(self, "path", c.global("model_path") + c[1] + py::str(".xml"));
    py::setattr(self, "cascade", c.global("cv2", "CascadeClassifier")(self.attr("path")));
    return py::none();
  });
  cls.def("face_detect", {}, face_detect);
  cls.def("face_cap", {arg("path")}, [](Call& c) { return choose_overlay(c, "flag_cap"); });
  cls.def("face_mask", {arg("path")}, [](Call& c) { return choose_overlay(c, "flag_mask"); });

  cls.def("color_detect_init", {arg("color")}, color_detect_init);
  cls.def("set_hsv", {arg("color")}, set_hsv);
  cls.def("getpos", {arg("event"), arg("x"), arg("y"), arg("flags"), arg("param")}, getpos);
  cls.def("setcolorvalue", {arg("color"), arg("color_list_low"), arg("color_list_up")},
          setcolorvalue);
  cls.def("color_detect", {}, color_detect);

  cls.def("get_shape", {arg("parameter", "width")}, [](Call& c) {
    py::handle self = c.self();
    // Expects a three-channel image: a two-dimensional grey one fails to unpack.
    auto shape = ctl::unpack(self.attr("img").attr("shape"), 3);
    py::setattr(self, "parameter", ctl::builtin("str")(c[1]));
    py::dict dims;
    dims["height"] = shape[0];
    dims["width"] = shape[1];
    dims["channel"] = shape[2];
    // The argument is stored as text and looked up; anything but "height", "width" or "channel"
    // raises KeyError.
    return py::object(dims[self.attr("parameter")]);
  });
  cls.done();
}

}  // namespace

CTL_MODULE(perception, module) {
  ctl::Module m(module);
  m.set("os", m.import("os"));
  m.set("cv2", m.import("cv2"));
  m.set("sys", m.import("sys"));
  m.set("Image", m.import_from("PIL", "Image"));
  m.set("np", m.import("numpy"));
  m.set("deque", m.import_from("collections", "deque"));
  m.set("math", m.import("math"));
  m.set("basicImg", m.import_relative("imaging", "basicImg"));
  m.set("mp", m.import("mediapipe"));
  m.set("system_platform", m.get("sys").attr("platform"));
  ctl::bind_data_root(m);
  ctl::bind_vision_dirs(m);

  py::dict items_num;
  for (int i = 0; i < 10; ++i) items_num[py::int_(i)] = py::str(std::to_string(i));
  m.set("items_num", items_num);
  py::dict items_dir;
  items_dir[py::int_(9)] = py::str("左转");
  items_dir[py::int_(10)] = py::str("右转");
  m.set("items_dir", items_dir);
  // The overlay offset starts at 0 for the whole module, shared by every Img.
  m.set("move", py::int_(0));

  ctl::def_assist_converse(m);
  ctl::def_new_file(m);
  define_img(m);
}
