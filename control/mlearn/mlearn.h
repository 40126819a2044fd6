// control.mlearn: pieces shared by the module's sources.
#pragma once

#include <exception>
#include <functional>

#include "ctl.h"

namespace mlearn {
namespace py = pybind11;

// Writes `target` whole: `write` fills a new file beside it, opened with
// `mode` ("x" text without newline translation, or "xb"), which is flushed
// to the disk and then put in place. A failure anywhere leaves no partial
// file and an earlier `target` as it was. What opening `target` in place
// would keep is kept: a link is written through (the file it names is
// replaced), the file's permission bits and, where the system lets us, its
// owner. A helper file that a dead process left for the same target is
// removed first.
void write_beside(const ctl::Call& c, py::handle target, const char* mode,
                  const std::function<void(py::handle file)>& write);

// The class folders of a picture data set: the root's entries without ".",
// in listing order.
py::list class_folders(const ctl::Call& c, py::handle root);

void define_datasets(ctl::Module& m);
void define_classifiers(ctl::Module& m);
void define_picture_tools(ctl::Module& m);

// Datasets.csv_read and pic2csv (csvdata.cpp).
py::object csv_read(ctl::Call& c);
py::object pic2csv(ctl::Call& c);

}  // namespace mlearn
