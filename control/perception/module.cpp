// control.perception: Img, built on imaging's basicImg: face detection with
// overlays, the face data set and recogniser, colour thresholds and
// tracking, a digit classifier, and hand and body-pose landmarks.
#include "perception.h"

namespace perception {

// matches also accepts subclasses, so cv2.error or OSError counts as ordinary, while
// KeyboardInterrupt and SystemExit, which derive only from BaseException, do not.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object crop(py::handle picture, py::handle x, py::handle y, py::handle w, py::handle h) {
  // Image arrays index [row, column], so the row slice comes first: x=10, y=20, w=30, h=40 gives
  // rows 20:60 and columns 10:40.
  return picture[py::make_tuple(ctl::slice(y, y + h), ctl::slice(x, x + w))];
}

// The text follows the interpreter version the module is built against, since the wording of this
// error changed from 3.11 on.
void raise_unbound(const char* local) {
#if PY_VERSION_HEX >= 0x030B0000
  ctl::raise(PyExc_UnboundLocalError, std::string("cannot access local variable '") + local +
                                          "' where it is not associated with a value");
#else
  ctl::raise(PyExc_UnboundLocalError,
             std::string("local variable '") + local + "' referenced before assignment");
#endif
}

}  // namespace perception

namespace py = pybind11;
using ctl::arg;

// Globals are bound before the class because Img's methods look up cv2, np, mp and the path
// globals through the module at each call.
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
  // bind_vision_dirs reads main_path from these globals, so that name must already be bound when
  // it runs.
  vision::bind_vision_dirs(m);

  py::dict items_num;
  // Keys 0 through 9 map to their digit strings; items_dir below uses keys 9 and 10.
  for (int i = 0; i < 10; ++i) items_num[py::int_(i)] = py::str(std::to_string(i));
  m.set("items_num", items_num);
  py::dict items_dir;
  items_dir[py::int_(9)] = py::str("左转");
  items_dir[py::int_(10)] = py::str("右转");
  m.set("items_dir", items_dir);
  m.set("move", py::int_(0));

  vision::def_assist_converse(m);
  vision::def_new_file(m);

  // The class body, its methods in their order.
  ctl::ClassBuilder cls = m.cls("Img", py::make_tuple(m.get("basicImg")));
  // The base constructor runs first so basicImg's own attributes exist before these are added.
  // model_ID is bound to the initial empty ID and is not touched when change_ID later rebinds ID.
  // The cascade and the LBPH recogniser are made once per instance, and the recogniser stays
  // untrained until train or predict_init.
  cls.def("__init__", {}, [](ctl::Call& c) {
    py::handle self = c.self();
    c.global("super")(c.global("Img"), self).attr("__init__")();
    py::setattr(self, "ID", py::str(""));
    py::setattr(self, "model_ID", self.attr("ID"));
    py::setattr(self, "data_path", py::none());
    py::setattr(self, "save_model_name", py::none());
    py::setattr(self, "face_model", c.global("model_path") + py::str("face_0.xml"));
    py::setattr(self, "face_detector", c.global("cv2", "CascadeClassifier")(ctl::cv_text(self.attr("face_model"))));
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
    // One MediaPipe Hands and one Pose solution per instance, each built with its default
    // settings.
    py::setattr(self, "hands", self.attr("mp_hands").attr("Hands")());
    py::setattr(self, "pose", self.attr("mp_pose").attr("Pose")());
    return py::none();
  });
  perception::def_recognise(cls);
  perception::def_faces(cls);
  perception::def_classify(cls);
  perception::def_colour(cls);
  perception::def_landmarks(cls);
  // self.img must be three-dimensional, because a two-dimensional grayscale array fails the
  // unpack. For a shape of (480, 640, 3), "width" gives 640. Any name other than height, width or
  // channel raises KeyError after the parameter is already stored on self as str.
  cls.def("get_shape", {arg("parameter", "width")}, [](ctl::Call& c) {
    py::handle self = c.self();
    auto shape = ctl::unpack(self.attr("img").attr("shape"), 3);
    py::setattr(self, "parameter", c.global("str")(c.arg("parameter")));
    py::dict dims;
    dims["height"] = shape[0];
    dims["width"] = shape[1];
    dims["channel"] = shape[2];
    return py::object(dims[self.attr("parameter")]);
  });
  cls.done();
}
