// control.perception, one module in several sources: what they share.
// module.cpp holds the module body and the class Img; each other source one
// group of Img's methods.
#pragma once

#include <string>

#include "ctl.h"
#include "vision.h"

namespace perception {
namespace py = pybind11;
using ctl::Call;

// Rows y:y+h, columns x:x+w of a picture (a view, as a subscript gives).
py::object crop(py::handle picture, py::handle x, py::handle y, py::handle w, py::handle h);
// True for an error a guard may swallow: an Exception, not an interrupt or exit.
bool ordinary(const py::error_already_set& e);
// The interpreter's error for a local read before it was set.
[[noreturn]] void raise_unbound(const char* local);

// Creates the class Img and binds it (module.cpp).
void define_img(ctl::Module& m);

// Face detection with overlays (faces.cpp).
py::object face_detect_init(Call& c);
py::object face_detect(Call& c);
py::object face_cap(Call& c);
py::object face_mask(Call& c);

// Face data set and recogniser (recognise.cpp).
py::object change_ID(Call& c);
py::object get_data(Call& c);
py::object get_info(Call& c);
py::object train(Call& c);
py::object predict_init(Call& c);
py::object predict(Call& c);

// Digit classifier (classify.cpp).
py::object model_(Call& c);
py::object onnx_detect_new(Call& c);
py::object model_recognize(Call& c);

// Colour thresholds and tracking (colour.cpp).
py::object color_detect_init(Call& c);
py::object set_hsv(Call& c);
py::object getpos(Call& c);
py::object setcolorvalue(Call& c);
py::object color_detect(Call& c);

// Hand and body-pose landmarks (landmarks.cpp).
py::object finger_init(Call& c);
py::object finger_distance(Call& c);
py::object body_init(Call& c);
py::object body_part_x(Call& c);
py::object body_part_y(Call& c);
py::object body_part_distance(Call& c);

}  // namespace perception
