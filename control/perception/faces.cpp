// Haar-cascade face detection with hat and mask overlays.
#include "perception.h"

namespace perception {
namespace {

const char* const kFaceWindow = "face detect result";

// `field == n` for a field of the instance.
bool field_is(const Call& c, const char* field, int n) {
  return ctl::eq(c.self().attr(field), n);
}

// The module-wide overlay offset, changed by delta.
void shift_move(const Call& c, int delta) {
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
  if (r0 < py::int_(0)) ctl::raise(PyExc_ValueError, "overlay starts above the frame");
  py::object rows = ctl::slice(r0, r1), cols = ctl::slice(c0, c1);
  py::object key = py::make_tuple(rows, cols);
  py::object region = picture[key];
  py::object rs = region.attr("shape"), os = overlay.attr("shape");
  if (ctl::compare(rs[py::int_(0)], os[py::int_(0)], Py_NE) ||
      ctl::compare(rs[py::int_(1)], os[py::int_(1)], Py_NE))
    ctl::raise(PyExc_ValueError, "overlay does not fit the frame");
  region[c.global("np", "not_equal")(overlay, 0)] = py::int_(0);
  picture[key] = region + overlay;
}

// Light pixels of a resized overlay (1 in the 0/1 threshold picture) become
// transparent zeros.
void drop_light(const Call& c, py::handle overlay, py::handle thresh, py::handle type) {
  py::object grey = c.global("cv2", "cvtColor")(overlay, c.global("cv2", "COLOR_BGR2GRAY"));
  auto res = ctl::unpack(c.global("cv2", "threshold")(grey, thresh, 1, type), 2);
  overlay[c.global("np", "equal")(res[1], 1)] = py::int_(0);
}

void paste_overlays(const Call& c, py::handle img_new, py::handle x, py::handle y, py::handle w,
                    py::handle h) {
  py::handle self = c.self();
  py::object drc = c.global("cv2", "imread")(ctl::cv_text(self.attr("pht")));
  if (field_is(c, "flag_cap", 1)) {
    // The hat fills the whole space above the face.
    py::object hat1 = c.global("cv2", "resize")(drc, py::make_tuple(w, y));
    drop_light(c, hat1, py::int_(0), c.global("cv2", "THRESH_BINARY") | c.global("cv2", "THRESH_OTSU"));
    py::object hh = hat1.attr("shape")[py::int_(0)], hw = hat1.attr("shape")[py::int_(1)];
    paste(c, img_new, hat1, y - hh + c.global("move"), y + c.global("move"), x, x + hw);
  }
  if (field_is(c, "flag_mask", 1)) {
    // The mask covers the lower half of the face and below.
    py::object mh0 = ctl::floordiv(py::int_(2) * h, py::int_(3));
    py::object mask1 = c.global("cv2", "resize")(drc, py::make_tuple(w, mh0));
    drop_light(c, mask1, py::int_(245), c.global("cv2", "THRESH_BINARY"));
    py::object mh = mask1.attr("shape")[py::int_(0)], mw = mask1.attr("shape")[py::int_(1)];
    py::object top = y + ctl::floordiv(h, py::int_(2));
    paste(c, img_new, mask1, top + c.global("move"), top + mh + c.global("move"), x, x + mw);
  }
}

// The wheel handler of the result window: wheel backwards moves the
// overlays down, forwards up.
py::object make_adjust(const Call& c) {
  return ctl::make_function(
      c.globals(), "adjust", "Img.face_detect.<locals>.adjust", false,
      {arg("event"), arg("x"), arg("y"), arg("flags"), arg("param")}, [](Call& a) {
        // The handler never reports a failure, whatever it is given.
        try {
          if (ctl::eq(a.arg("event"), a.global("cv2", "EVENT_MOUSEWHEEL")))
            shift_move(a, a.arg("flags") < py::int_(0) ? 10 : -10);
        } catch (py::error_already_set& e) {
          if (!ordinary(e)) throw;
        }
        return py::none();
      });
}

// Sets a field from the overlay name, raises the flag and detects.
py::object choose_overlay(Call& c, const char* flag) {
  py::handle self = c.self();
  py::setattr(self, "pht", c.global("d_path") + c.arg("path") + py::str(".jpg"));
  py::setattr(self, flag, py::int_(1));
  self.attr("face_detect")();
  return py::none();
}

}  // namespace

void def_faces(ctl::ClassBuilder& cls) {
  cls.def("face_detect_init", {arg("model_name")}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "path", c.global("model_path") + c.arg("model_name") + py::str(".xml"));
    py::setattr(self, "cascade", c.global("cv2", "CascadeClassifier")(ctl::cv_text(self.attr("path"))));
    return py::none();
  });

  cls.def("face_detect", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    py::setattr(self, "color_data", py::str("没有人"));
    py::object img_new = c.global("np", "copy")(self.attr("img"));
    py::object grey = c.global("cv2", "cvtColor")(img_new, c.global("cv2", "COLOR_BGR2GRAY"));
    py::object faces = self.attr("cascade").attr("detectMultiScale")(grey, 1.15, 5);
    if (c.global("len")(faces) > py::int_(0)) {
      py::setattr(self, "color_data", py::str("有人"));
      for (py::handle box : faces) {
        auto b = ctl::unpack(box, 4);
        const py::object &x = b[0], &y = b[1], &w = b[2], &h = b[3];
        c.global("cv2", "rectangle")(img_new, py::make_tuple(x, y), py::make_tuple(x + w, y + h),
                           py::make_tuple(255, 0, 0), 2);
        if (!(x > py::int_(0) && y > py::int_(0) &&
              (field_is(c, "flag_cap", 1) ||
               field_is(c, "flag_mask", 1))))
          continue;
        try {
          paste_overlays(c, img_new, x, y, w, h);
        } catch (py::error_already_set& e) {
          if (!ordinary(e)) throw;
          // A failed paste nudges the overlays back towards the frame.
          shift_move(c, c.global("move") > py::int_(0) ? -10 : 10);
        } catch (py::builtin_exception&) {
          shift_move(c, c.global("move") > py::int_(0) ? -10 : 10);
        }
      }
    }
    self.attr("name_windows")(kFaceWindow);
    c.global("cv2", "setMouseCallback")(kFaceWindow, make_adjust(c));
    self.attr("show_image")(kFaceWindow, img_new);
    return py::none();
  });

  cls.def("face_cap", {arg("path")}, [](ctl::Call& c) { return choose_overlay(c, "flag_cap"); });

  cls.def("face_mask", {arg("path")}, [](ctl::Call& c) { return choose_overlay(c, "flag_mask"); });
}

}  // namespace perception
