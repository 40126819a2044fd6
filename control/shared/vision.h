// What the picture modules (imaging, perception) each carry alike, compiled
// into each of them and bound as the calling module's own globals. No module
// of its own: control/shared/ holds such pieces.
#pragma once

#include "ctl.h"

namespace vision {
namespace py = pybind11;

// The picture and model directories, joined once from `main_path`:
// picture_path, model_path, d_path, dat_path.
void bind_vision_dirs(ctl::Module& m);
// class Assist_converse: empty, its constructor does nothing.
void def_assist_converse(ctl::Module& m);
// new_file(path): creates the directory path when it is missing, saying so.
void def_new_file(ctl::Module& m);
// (int(m10 / m00), int(m01 / m00)) of a contour's cv2.moments: the centre
// point both modules mark and track.
py::tuple centroid(const ctl::Call& c, py::handle contour);

}  // namespace vision
