// control.mlearn: pieces shared by the module's sources.
#pragma once

#include <exception>

#include "ctl.h"

namespace mlearn {
namespace py = pybind11;

// A new file beside `target`, created exclusively (an existing file or link of
// that name is never followed) so that a result can be put in place whole.
struct Beside {
  py::object path;
  py::object file;
};
Beside open_beside(const ctl::Call& c, py::handle target, const char* mode);
// Closes the file and puts it in place of `target`; on any error the partial
// file is removed and `target` stays as it was.
void put_in_place(const ctl::Call& c, Beside& b, py::handle target);
// Closes and removes it, for the way out of a failed write.
void discard(const ctl::Call& c, Beside& b);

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
