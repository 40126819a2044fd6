// control.mlearn: data sets, feature preparation, classifiers, saved models
// and picture data sets.
#include <cerrno>
#include <cstring>

#include "mlearn.h"

namespace mlearn {

namespace {

// Whether the system refuses `path` itself as too long a name.
bool name_too_long(py::handle os, py::handle path) {
  try {
    os.attr("lstat")(path);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError))
      return ctl::compare(e.value().attr("errno"), py::int_(ENAMETOOLONG), Py_EQ);
    throw;
  }
  return false;
}

}  // namespace

Beside open_beside(const ctl::Call& c, py::handle target, const char* mode) {
  py::object os = c.global("os");
  if (ctl::truthy(os.attr("path").attr("isdir")(target))) {
    // What opening the target for writing would say; nothing is written.
    PyErr_SetObject(PyExc_IsADirectoryError,
                    py::make_tuple(EISDIR, std::strerror(EISDIR), target).ptr());
    throw py::error_already_set();
  }
  if (ctl::truthy(os.attr("path").attr("exists")(target)) &&
      !ctl::truthy(os.attr("access")(target, os.attr("W_OK")))) {
    // A file its owner made read-only stays as it is, as opening it would.
    PyErr_SetObject(PyExc_PermissionError,
                    py::make_tuple(EACCES, std::strerror(EACCES), target).ptr());
    throw py::error_already_set();
  }
  py::object dir = os.attr("path").attr("dirname")(target);
  py::object base = os.attr("path").attr("basename")(target);
  py::object pid = c.global("str")(os.attr("getpid")());
  bool short_name = false;
  for (int n = 0;; ++n) {
    py::object tail = pid + py::str("-" + std::to_string(n) + ".tmp");
    py::object name = short_name ? py::str(".") + tail : py::str(".") + base + py::str(".") + tail;
    py::object path = os.attr("path").attr("join")(dir, name);
    try {
      py::object file = std::string(mode).find('b') != std::string::npos
                            ? c.global("open")(path, mode)
                            : c.global("open")(path, mode, py::arg("newline") = "");
      return {path, file};
    } catch (py::error_already_set& e) {
      // A leftover of an earlier run holds the name: take the next one.
      if (e.matches(PyExc_FileExistsError) && n < 100) continue;
      // A target name near the system's limit leaves no room for the
      // helper's longer one.
      if (!short_name && e.matches(PyExc_OSError) &&
          ctl::compare(e.value().attr("errno"), py::int_(ENAMETOOLONG), Py_EQ) &&
          !name_too_long(os, target)) {
        short_name = true;
        continue;
      }
      if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileExistsError)) throw;
      // The same failure as opening the target itself (a missing folder, no
      // permission), told with the target's name, not the helper file's.
      py::object err = e.value();
      py::object same = py::type::handle_of(err)(err.attr("errno"), err.attr("strerror"), target);
      PyErr_SetObject(same.get_type().ptr(), same.ptr());
      throw py::error_already_set();
    }
  }
}

void discard(const ctl::Call& c, Beside& b) {
  // The error in flight is the one to report; a failing clean-up must not
  // replace it.
  try {
    b.file.attr("close")();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  try {
    c.global("os").attr("remove")(b.path);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
  }
}

void put_in_place(const ctl::Call& c, Beside& b, py::handle target) {
  try {
    b.file.attr("close")();
    c.global("os").attr("replace")(b.path, target);
  } catch (std::exception&) {
    discard(c, b);
    throw;
  }
}

}  // namespace mlearn

CTL_MODULE(mlearn, module) {
  ctl::Module m(module);
  m.set("np", m.import("numpy"));
  m.set("cv2", m.import("cv2"));
  m.set("csv", m.import("csv"));
  m.set("os", m.import("os"));
  mlearn::define_datasets(m);
  mlearn::define_classifiers(m);
  mlearn::define_picture_tools(m);
}
