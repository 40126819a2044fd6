// control.imaging, one module in several sources: what they share.
// module.cpp holds the module body and the class basicImg; each other source
// one group of basicImg's methods.
#pragma once

#include "ctl.h"
#include "vision.h"

namespace imaging {
namespace py = pybind11;
using ctl::Call;

// The picture a method works on: its `img` argument, or the current frame
// when that argument is empty.
py::object picture_or_frame(const Call& c);
// cv2.erode / cv2.dilate of a picture with the default 3 x 3 kernel, twice.
py::object morph_twice(const Call& c, const char* op, py::handle pic);

// Creates the class basicImg and binds it (module.cpp).
void define_basic_img(ctl::Module& m);

// Camera, frames, windows and picture files (camera.cpp).
py::object camera(Call& c);
py::object close_camera(Call& c);
py::object get_img(Call& c);
py::object img_flip(Call& c);
py::object get_frame(Call& c);
py::object name_windows(Call& c);
py::object close_windows(Call& c);
py::object show_image(Call& c);
py::object write_image(Call& c);
py::object resize(Call& c);
py::object delay(Call& c);

// Operations on the current frame (operations.cpp).
py::object erosion(Call& c);
py::object dilation(Call& c);
py::object BGR2GRAY(Call& c);
py::object GRAY2BIN(Call& c);
py::object beauty_face(Call& c);

// QR and bar codes (codes.cpp).
py::object decodeDisplay(Call& c);
py::object erweima_detect(Call& c);

// The black line's offset, angle and dashes (black_line.cpp).
py::object offset_calculate1(Call& c);
py::object line_angle1(Call& c);
py::object offset1(Call& c);
py::object dotted_line1(Call& c);
py::object offset_calculate2(Call& c);
py::object line_angle2(Call& c);
py::object offset2(Call& c);
py::object dotted_line2(Call& c);

// Contours: area, shape, centre and outline (contours.cpp).
py::object cnt_area(Call& c);
py::object detect(Call& c);
py::object bin_detect(Call& c);
py::object cnt_draw(Call& c);
py::object cnt_center(Call& c);

}  // namespace imaging
