// Colour thresholds from the colour table, given values or mouse samples, and
// colour tracking on the current frame.
#include "perception.h"

namespace perception {
namespace {

// One named HSV range: lower and upper hold the hue, saturation and value bounds in that order, as
// cv2.inRange compares them against the HSV frame in color_detect.
struct ColourRow {
  const char* name;
  int lower[3];
  int upper[3];
};

// Looked up by exact name in color_detect_init, and the first match wins. Black, white and gray
// span hue 0 to 180, so they are told apart only by saturation and value.
constexpr ColourRow kColours[] = {
    {"red", {0, 142, 104}, {10, 255, 255}},     {"green", {35, 43, 46}, {77, 255, 255}},
    {"yellow", {26, 43, 46}, {34, 255, 255}},   {"blue", {80, 43, 46}, {124, 255, 255}},
    {"orange", {11, 43, 46}, {25, 255, 255}},   {"black", {0, 0, 0}, {180, 255, 46}},
    {"white", {0, 0, 221}, {180, 30, 255}},     {"gray", {0, 0, 46}, {180, 43, 220}},
    {"purple", {125, 43, 46}, {155, 255, 255}}, {"qing", {78, 43, 46}, {99, 255, 255}},
};

// Copies a row's three bounds into a new Python list, so later edits to the instance's list fields
// leave the table untouched.
py::list int_list(const int (&v)[3]) {
  py::list l;
  for (int i : v) l.append(i);
  return l;
}

// colorLower / colorUpper as arrays of the list fields.
void set_bound_arrays(const Call& c) {
  // color_detect reads only colorLower and colorUpper, so this must follow every change to the
  // list fields, or the old bounds stay in force.
  py::handle self = c.self();
  py::setattr(self, "colorLower", c.global("np", "array")(self.attr("color_list_lower")));
  py::setattr(self, "colorUpper", c.global("np", "array")(self.attr("color_list_upper")));
}

}  // namespace

void def_colour(ctl::ClassBuilder& cls) {
  cls.def("color_detect_init", {arg("color")}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::handle color = c.arg("color");
    const ColourRow* row = nullptr;
    for (const auto& r : kColours)
      if (ctl::eq(color, py::str(r.name))) {
        row = &r;
        break;
      }
    // An unknown name would keep the previous colour's bounds under the new name.
    if (!row) {
      std::string known;
      // Joins the names with ", ", skipping the separator before the first name, e.g. "red, green,
      // yellow, ...".
      for (const auto& r : kColours) known += std::string(known.empty() ? "" : ", ") + r.name;
      ctl::raise(PyExc_ValueError, "unknown colour " + py::repr(color).cast<std::string>() +
                                       "; known colours: " + known);
    }
    py::setattr(self, "color_data", py::str("none"));
    py::setattr(self, "color_list_lower", int_list(row->lower));
    py::setattr(self, "color_list_upper", int_list(row->upper));
    set_bound_arrays(c);
    py::setattr(self, "color", color);
    // pts keeps the 16 most recent centroids, and the deque drops the oldest one once it is full.
    py::setattr(self, "mybuffer", py::int_(16));
    py::setattr(self, "pts", c.global("deque")(py::arg("maxlen") = self.attr("mybuffer")));
    py::setattr(self, "counter", py::int_(0));
    // The maxima start at 0 and the minima at 255, so the first click in getpos sets all six
    // fields; later clicks can only widen the range.
    for (const char* f : {"Hmax", "Smax", "Vmax"}) py::setattr(self, f, py::int_(0));
    for (const char* f : {"Hmin", "Smin", "Vmin"}) py::setattr(self, f, py::int_(255));
    return py::none();
  });

  cls.def("set_hsv", {arg("color")}, [](ctl::Call& c) {
    py::handle self = c.self();
    // The HSV frame is stored on the instance because getpos samples it. The fields Hmin through
    // Vmax must already exist, as color_detect_init creates them.
    py::object image = self.attr("img").attr("copy")();
    py::setattr(self, "HSV", c.global("cv2", "cvtColor")(image, c.global("cv2", "COLOR_BGR2HSV")));
    c.global("cv2", "imshow")("imageHSV", self.attr("HSV"));
    c.global("cv2", "imshow")("image", image);
    c.global("cv2", "setMouseCallback")("imageHSV", self.attr("getpos"));
    // The mouse callback fills the bounds while this waits. If there is no click, the lower bounds
    // stay 255 and the upper bounds 0, so no pixel falls in the range.
    ctl::wait_key(c, py::int_(0));  // until any key
    py::list lower, upper;
    for (const char* f : {"Hmin", "Smin", "Vmin"}) lower.append(self.attr(f));
    py::setattr(self, "color_list_lower", lower);
    for (const char* f : {"Hmax", "Smax", "Vmax"}) upper.append(self.attr(f));
    py::setattr(self, "color_list_upper", upper);
    set_bound_arrays(c);
    py::setattr(self, "color", c.arg("color"));
    ctl::print(c, self.attr("colorLower"));
    ctl::print(c, self.attr("colorUpper"));
    return py::none();
  });

  cls.def("getpos", {arg("event"), arg("x"), arg("y"), arg("flags"), arg("param")}, [](ctl::Call& c) {
    py::handle self = c.self();
    if (!ctl::eq(c.arg("event"), c.global("cv2", "EVENT_LBUTTONDOWN")))
      return py::none();
    // Image arrays are indexed by row first, so y comes before x.
    py::object at = py::make_tuple(c.arg("y"), c.arg("x"));  // row, column
    ctl::print(c, self.attr("HSV")[at]);
    struct Test {
      int channel;
      const char* field;
      bool below;
    };
    // Each channel is checked against both its minimum and maximum. For example, a first click
    // with H = 30 against Hmin 255 and Hmax 0 sets both to 30.
    for (const Test& t : {Test{0, "Hmin", true}, Test{0, "Hmax", false}, Test{1, "Smin", true},
                          Test{1, "Smax", false}, Test{2, "Vmin", true}, Test{2, "Vmax", false}}) {
      py::object v = self.attr("HSV")[at][py::int_(t.channel)];
      py::object cur = self.attr(t.field);
      if (t.below ? v < cur : v > cur) py::setattr(self, t.field, v);
    }
    return py::none();
  });

  cls.def("setcolorvalue", {arg("color"), arg("color_list_low"), arg("color_list_up")}, [](ctl::Call& c) {
    py::handle self = c.self();
    // The lists are stored exactly as given, with no check of their length or range.
    py::setattr(self, "color_list_lower", c.arg("color_list_low"));
    py::setattr(self, "color_list_upper", c.arg("color_list_up"));
    set_bound_arrays(c);
    py::setattr(self, "color", c.arg("color"));
    ctl::print(c, {py::str("设置阈值成功，当前阈值为："), self.attr("color_list_lower"),
                   self.attr("color_list_upper")});
    return py::none();
  });

  // ---- colour tracking ----------------------------------------------------------------

  cls.def("color_detect", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::object copy = c.global("np", "copy")(self.attr("img"));
    py::setattr(self, "data", py::str("none"));
    py::setattr(self, "frame", copy);
    // frame and img_new name the same copy until a crop replaces img_new.
    py::setattr(self, "img_new", self.attr("frame"));
    py::object hsv = c.global("cv2", "cvtColor")(self.attr("frame"), c.global("cv2", "COLOR_BGR2HSV"));
    py::object mask = c.global("cv2", "inRange")(hsv, self.attr("colorLower"), self.attr("colorUpper"));
    // Two erosions followed by two dilations remove small specks from the mask before the contours
    // are searched.
    mask = c.global("cv2", "erode")(mask, py::none(), py::arg("iterations") = 2);
    mask = c.global("cv2", "dilate")(mask, py::none(), py::arg("iterations") = 2);
    // Contours are second to last whether the library returns two items or three.
    py::object found = c.global("cv2", "findContours")(mask.attr("copy")(), c.global("cv2", "RETR_EXTERNAL"),
                                             c.global("cv2", "CHAIN_APPROX_SIMPLE"));
    py::object cnts = found[py::int_(-2)];
    if (!(c.global("len")(cnts) > py::int_(0))) {
      self.attr("pts").attr("clear")();
      py::setattr(self, "color_data", py::str("other_color"));
      py::setattr(self, "midle", ctl::list_of({py::int_(0), py::int_(0)}));
      py::setattr(self, "distance", py::int_(0));
      return py::none();
    }
    // Only the largest contour by area is tracked.
    py::object best = c.global("max")(cnts, py::arg("key") = c.global("cv2", "contourArea"));
    auto box = ctl::unpack(c.global("cv2", "boundingRect")(best), 4);
    const py::object &left = box[0], &top = box[1], &w = box[2], &h = box[3];
    // The crop happens only when the box is wider and taller than 60 pixels. Otherwise img_new
    // stays the whole frame, which model_recognize then reads.
    if (w > py::int_(60) && h > py::int_(60)) {
      py::setattr(self, "img_new", crop(self.attr("frame"), left, top, w, h));
      c.global("cv2", "imshow")("result", self.attr("img_new"));
      c.global("cv2", "waitKey")(3);
    }
    auto circle = ctl::unpack(c.global("cv2", "minEnclosingCircle")(best), 2);
    auto centre = ctl::unpack(circle[0], 2);
    py::setattr(self, "x", centre[0]);
    py::setattr(self, "y", centre[1]);
    py::setattr(self, "radius", circle[1]);
    py::object centroid = vision::centroid(c, best);
    // A radius of 5 or less returns here, leaving color_data, distance and midle as the previous
    // call set them.
    if (!(py::object(self.attr("radius")) > py::int_(5))) return py::none();
    self.attr("pts").attr("appendleft")(centroid);
    py::setattr(self, "color_data", self.attr("color"));
    // (X, Y) is the centre of the box, and distance is measured from (250, 250). For example, left
    // 300, top 290, w 100, h 80 gives X = 350, Y = 330 and a distance of √(100² + 80²) ≈ 128.06.
    py::object X = left + w / py::int_(2), Y = top + h / py::int_(2);
    py::object pow = c.global("pow");
    py::setattr(self, "distance",
                c.global("math").attr("sqrt")(pow(X - py::int_(250), 2) + pow(Y - py::int_(250), 2)));
    py::setattr(self, "midle", ctl::list_of({X, Y}));
    return py::none();
  });
}

}  // namespace perception
