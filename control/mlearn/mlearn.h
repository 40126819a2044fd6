// control.mlearn: pieces shared by the module's sources.
#pragma once

#include <exception>
#include <functional>

#include "ctl.h"

namespace mlearn {
namespace py = pybind11;

// Writes `target` whole: `write` fills a new file beside it, opened with
// `mode` ("x" text without newline translation, or "xb") and readable by
// its owner alone while it is written, which is flushed to the disk and
// then put in place. A failure anywhere leaves no partial file and an
// earlier `target` as it was. What opening `target` in place would keep is
// kept: a link is written through (the file it names is replaced), the
// file's permission bits and, where the system lets us, its owner. A target
// that is there but no regular file (a device, a FIFO, a link to one), a
// file with other hard links, a target in a folder that takes no new file
// of ours, and one the folder does not let us replace (another user's, in a
// sticky folder) are written in place, as opening them would, and are not
// atomic. The last of these gets a copy of the complete helper file: when
// that copy fails once the target is open, the helper file stays as
// "NAME.control-PID-N.kept", named in the error. Helper files that no
// writer holds for the same target (a write that died left them) are
// removed first (atomic_write.cpp).
void write_beside(const ctl::Call& c, py::handle target, const char* mode,
                  const std::function<void(py::handle file)>& write);

// The class folders of a picture data set: the root's entries without ".",
// in listing order.
py::list class_folders(const ctl::Call& c, py::handle root);

// Reads the CSV data set open as `f` into labels Y and features X, both
// int32 arrays, the way the csv module and NumPy would (csvdata.cpp).
void read_csv_data(const ctl::Call& c, py::object f, py::object& Y, py::object& X);

// The members of each source, in definition order.
void def_datasets(ctl::Module& m);
void def_classifiers(ctl::Module& m);
void def_csvdata(ctl::Module& m);
void def_pictures(ctl::Module& m);

}  // namespace mlearn
