// control.imaging, one module in several sources: what they share.
// module.cpp holds the module body and makes the class basicImg; each other
// source defines one group of basicImg's methods, signature beside body.
#pragma once

#include "ctl.h"
#include "vision.h"

namespace imaging {
namespace py = pybind11;
using ctl::arg;
using ctl::Call;

// The picture a method works on: its `img` argument, or the current frame
// when that argument is empty.
py::object picture_or_frame(const Call& c);
// cv2.erode / cv2.dilate of a picture with the default 3 x 3 kernel, twice.
py::object morph_twice(const Call& c, const char* op, py::handle pic);

// basicImg's methods, group by group, in the order of the class body.
// Camera, frames, windows and picture files (camera.cpp).
void def_camera(ctl::ClassBuilder& cls);
// Erosion, dilation, grey and binary pictures (operations.cpp).
void def_operations(ctl::ClassBuilder& cls);
// QR and bar codes (codes.cpp).
void def_codes(ctl::ClassBuilder& cls);
// Skin smoothing (beauty.cpp).
void def_beauty(ctl::ClassBuilder& cls);
// The black line's offset, angle and dashes (black_line.cpp).
void def_black_line(ctl::ClassBuilder& cls);
// Contours: area, shape, centre and outline (contours.cpp).
void def_contours(ctl::ClassBuilder& cls);

}  // namespace imaging
