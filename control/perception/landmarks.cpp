// Hand and body-pose landmarks: fingertip distance and body-part positions,
// each marked on the current frame.
#include "perception.h"

#include <initializer_list>
#include <utility>

namespace perception {
namespace {

using Table = std::initializer_list<std::pair<const char*, int>>;

const Table kFingertips = {{"index_finger_tip", 8}, {"thumb_tip", 4}, {"middle_finger", 12},
                           {"ring_finger", 16},     {"little finger", 20}};
// body_part_x takes the shoulders as well; the others only the first six.
const Table kBodyParts = {{"left_wrist", 15}, {"right_wrist", 16}, {"left_elbow", 13},
                          {"right_elbow", 14}, {"left_ankle", 27},  {"right_ankle", 28},
                          {"left_shoulder", 11}, {"right_shoulder", 12}};

py::dict make_table(const Table& rows, size_t count) {
  py::dict d;
  size_t n = 0;
  for (const auto& row : rows) {
    if (n++ == count) break;
    d[py::str(row.first)] = py::int_(row.second);
  }
  return d;
}

// The spot on a found point: a filled green circle of radius 10, drawn in
// place. OpenCV before 4.7 drew on a frame whose writeable flag is off (as
// MediaPipe's examples leave it); later ones refuse it. The flag is lifted for
// the drawing and put back; memory that cannot be written stays refused.
void spot(const Call& c, py::handle cx, py::handle cy) {
  py::object cv2 = c.global("cv2");
  py::object img = c.self().attr("img");
  py::object flags;
  if (PyObject_TypeCheck(img.ptr(), reinterpret_cast<PyTypeObject*>(
                                         py::module_::import("numpy").attr("ndarray").ptr()))) {
    flags = img.attr("flags");
    if (py::bool_(flags.attr("writeable"))) {
      flags = py::object();
    } else {
      try {
        flags.attr("writeable") = true;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        flags = py::object();  // not writable memory: OpenCV says so below
      }
    }
  }
  // Put back after the drawing, failed or not; a flag that will not go back
  // is not worth an error of its own.
  ctl::try_finally(
      [&] {
        cv2.attr("circle")(img, py::make_tuple(cx, cy), 10, py::make_tuple(0, 225, 0),
                           cv2.attr("FILLED"));
      },
      [&] {
        if (flags) ctl::best_effort([&] { flags.attr("writeable") = false; });
      });
}

// Pixel column or row of a fraction of the frame, truncated.
py::object pixel(const Call& c, py::handle fraction, py::handle size) {
  return c.global("int")(fraction * size);
}

// The landmarks of the pose found in the current frame, or None.
py::object pose_landmarks(const Call& c) { return c.self().attr("pose").attr("process")(c.self().attr("img")); }

// body_part_x and body_part_y: the part's position along one axis.
py::object body_part(Call& c, size_t table_size, bool vertical) {
  py::handle self = c.self();
  py::object results = pose_landmarks(c);
  py::dict menu = make_table(kBodyParts, table_size);
  auto shape = ctl::unpack(self.attr("img").attr("shape"), 3);
  const py::object &h = shape[0], &w = shape[1];
  py::object result = py::none();
  if (!ctl::truthy(results.attr("pose_landmarks"))) return result;
  if (!vertical) py::setattr(self.attr("img").attr("flags"), "writeable", py::bool_(true));
  py::object x1, y1;
  py::handle part = c.arg("part");
  py::object chosen = results.attr("pose_landmarks").attr("landmark")[menu[part]];
  if (ctl::truthy(chosen)) {
    x1 = results.attr("pose_landmarks").attr("landmark")[menu[part]].attr("x");
    y1 = results.attr("pose_landmarks").attr("landmark")[menu[part]].attr("y");
  }
  py::object id(py::int_(0));
  for (py::handle lm : results.attr("pose_landmarks").attr("landmark")) {
    (void)lm;
    if (ctl::eq(id, menu[part])) {
      if (!x1) raise_unbound("x1");
      spot(c, pixel(c, x1, w), pixel(c, y1, h));
    }
    id = id + py::int_(1);
  }
  if (!x1) raise_unbound("x1");
  return vertical ? py::object(y1 * h) : py::object(x1 * w);
}

}  // namespace

void def_landmarks(ctl::ClassBuilder& cls) {
  cls.def("finger_init", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "mp_hands", c.global("mp").attr("solutions").attr("hands"));
    py::setattr(self, "hands", self.attr("mp_hands").attr("Hands")());
    return py::none();
  });

  cls.def("finger_distance", {arg("tip1", "thumb_tip"), arg("tip2", "index_finger_tip")},
          [](ctl::Call& c) -> py::object {
    py::handle self = c.self();
    py::object cv2 = c.global("cv2");
    py::object rgb = cv2.attr("cvtColor")(self.attr("img"), cv2.attr("COLOR_BGR2RGB"));
    py::object results = self.attr("hands").attr("process")(rgb);
    py::dict tips = make_table(kFingertips, kFingertips.size());
    if (!ctl::truthy(results.attr("multi_hand_landmarks"))) return py::bool_(false);
    auto shape = ctl::unpack(self.attr("img").attr("shape"), 3);
    const py::object &h = shape[0], &w = shape[1];
    const py::handle tip[] = {c.arg("tip1"), c.arg("tip2")};
    py::object d;
    for (py::handle hand : results.attr("multi_hand_landmarks")) {
      py::list points;
      py::object id(py::int_(0));
      for (py::handle lm : hand.attr("landmark")) {
        // Both tips are looked for at every landmark, the first tip first.
        for (py::handle t : tip) {
          if (!ctl::eq(id, tips[t])) continue;
          py::object cx = pixel(c, lm.attr("x"), w), cy = pixel(c, lm.attr("y"), h);
          spot(c, cx, cy);
          py::list point;
          point.append(id);
          point.append(cx);
          point.append(cy);
          points.append(point);
        }
        id = id + py::int_(1);
      }
      py::object p0 = py::object(points)[py::int_(0)], p1 = py::object(points)[py::int_(1)];
      py::object dx = p0[py::int_(1)] - p1[py::int_(1)], dy = p0[py::int_(2)] - p1[py::int_(2)];
      d = c.global("math").attr("sqrt")(dx * dx + dy * dy);
    }
    if (!d) raise_unbound("d");
    return d;
  });

  cls.def("body_init", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "mp_pose", c.global("mp").attr("solutions").attr("pose"));
    py::setattr(self, "pose", self.attr("mp_pose").attr("Pose")());
    return py::none();
  });

  cls.def("body_part_x", {arg("part", "left_wrist")},
          [](ctl::Call& c) { return body_part(c, kBodyParts.size(), false); });

  cls.def("body_part_y", {arg("part", "left_wrist")},
          [](ctl::Call& c) { return body_part(c, 6, true); });

  cls.def("body_part_distance", {arg("part1", "left_wrist"), arg("part2", "right_wrist")},
          [](ctl::Call& c) -> py::object {
    py::handle self = c.self();
    py::object results = pose_landmarks(c);
    py::dict menu = make_table(kBodyParts, 6);
    auto shape = ctl::unpack(self.attr("img").attr("shape"), 3);
    const py::object &h = shape[0], &w = shape[1];
    if (!ctl::truthy(results.attr("pose_landmarks"))) return py::none();
    py::object lms = results.attr("pose_landmarks").attr("landmark");
    py::object x1, y1, x2, y2;
    py::handle part1 = c.arg("part1"), part2 = c.arg("part2");
    if (ctl::truthy(lms[menu[part1]]) &&
        ctl::truthy(results.attr("pose_landmarks").attr("landmark")[menu[part2]])) {
      lms = results.attr("pose_landmarks").attr("landmark");
      x1 = lms[menu[part1]].attr("x");
      y1 = lms[menu[part1]].attr("y");
      x2 = lms[menu[part2]].attr("x");
      y2 = lms[menu[part2]].attr("y");
      spot(c, pixel(c, x1, w), pixel(c, y1, h));
      spot(c, pixel(c, x2, w), pixel(c, y2, h));
    }
    if (!x1) raise_unbound("x1");
    // Signed: positive when part1 lies right of part2.
    return (x1 - x2) * w;
  });
}

}  // namespace perception
