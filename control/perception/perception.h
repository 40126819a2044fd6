// control.perception, one module in several sources: what they share.
// module.cpp holds the module body and makes the class Img; each other source
// defines one group of Img's methods, signature beside body.
#pragma once

#include <string>

#include "ctl.h"
#include "vision.h"

namespace perception {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;

// Rows y:y+h, columns x:x+w of a picture (a view, as a subscript gives).
py::object crop(py::handle picture, py::handle x, py::handle y, py::handle w, py::handle h);
// True for an error a guard may swallow: an Exception, not an interrupt or exit.
bool ordinary(const py::error_already_set& e);
// The interpreter's error for a local read before it was set.
[[noreturn]] void raise_unbound(const char* local);

// Img's methods, group by group, in the order of the class body.
// Face data set and recogniser (recognise.cpp).
void def_recognise(ctl::ClassBuilder& cls);
// Face detection with overlays (faces.cpp).
void def_faces(ctl::ClassBuilder& cls);
// Digit classifier (classify.cpp).
void def_classify(ctl::ClassBuilder& cls);
// Colour thresholds and tracking (colour.cpp).
void def_colour(ctl::ClassBuilder& cls);
// Hand and body-pose landmarks (landmarks.cpp).
void def_landmarks(ctl::ClassBuilder& cls);

}  // namespace perception
