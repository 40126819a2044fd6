// control.mlearn: data sets, feature preparation, classifiers, saved models
// and picture data sets.
#include <signal.h>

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

namespace {

// A new file beside `real`, created exclusively (an existing file or link of
// that name is never followed), named ".NAME.PID-N.tmp" (".PID-N.tmp" when
// the longer name does not fit): the pid tells whether its writer still
// runs. Errors name `target`, as opening it would.
struct Beside {
  py::object path;
  py::object file;
  bool short_name = false;
};

Beside open_beside(const ctl::Call& c, py::handle target, py::handle real, const char* mode) {
  py::object os = c.global("os");
  py::object dir = os.attr("path").attr("dirname")(real);
  py::object base = os.attr("path").attr("basename")(real);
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
      return {path, file, short_name};
    } catch (py::error_already_set& e) {
      // A leftover of an earlier run holds the name: take the next one.
      if (e.matches(PyExc_FileExistsError) && n < 100) continue;
      // A target name near the system's limit leaves no room for the
      // helper's longer one.
      if (!short_name && e.matches(PyExc_OSError) &&
          ctl::compare(e.value().attr("errno"), py::int_(ENAMETOOLONG), Py_EQ) &&
          !name_too_long(os, real)) {
        short_name = true;
        continue;
      }
      if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileExistsError)) throw;
      // The same failure as opening the target itself (a missing folder, no
      // permission), told with the target's name, not the helper file's.
      py::object err = e.value();
      ctl::raise(py::type::handle_of(err)(err.attr("errno"), err.attr("strerror"), target));
    }
  }
}

// "PID-N" of a helper file's name, where N is its number: the pid, or 0.
long helper_pid(py::handle middle) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(middle.ptr(), &size);
  if (!s) {
    PyErr_Clear();
    return 0;
  }
  long pid = 0;
  Py_ssize_t i = 0;
  for (; i < size && s[i] >= '0' && s[i] <= '9'; ++i) {
    pid = pid * 10 + (s[i] - '0');
    if (pid > 1L << 30) return 0;
  }
  if (i == 0 || i == size || s[i] != '-' || i + 1 == size) return 0;
  for (Py_ssize_t j = i + 1; j < size; ++j)
    if (s[j] < '0' || s[j] > '9') return 0;
  return pid;
}

// Removes the helper files of `b`'s kind for the same target whose writer
// no longer runs: a write that died (power cut, kill -9) left them. Nothing
// here may fail the write itself.
void remove_leftovers(const ctl::Call& c, const Beside& b, py::handle real) {
  py::object os = c.global("os");
  py::object base = os.attr("path").attr("basename")(real);
  py::object dir = os.attr("path").attr("dirname")(real);
  py::str prefix = b.short_name ? py::str(".") : py::str(py::str(".") + base + py::str("."));
  const Py_ssize_t skip = PyUnicode_GetLength(prefix.ptr());
  py::object names;
  try {
    names = os.attr("listdir")(ctl::truthy(dir) ? dir : py::str("."));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return;
  }
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr()) || !ctl::truthy(name.attr("startswith")(prefix)) ||
        !ctl::truthy(name.attr("endswith")(".tmp")))
      continue;
    const Py_ssize_t len = PyUnicode_GetLength(name.ptr());
    if (len < skip + 4) continue;
    py::object middle = name[py::slice(skip, len - 4, 1)];
    const long pid = helper_pid(middle);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    try {
      os.attr("remove")(os.attr("path").attr("join")(dir, name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

// The owner and permission bits of `real` onto the new file, as writing the
// file in place would have kept them. An owner the system does not let us
// give is left as it is.
void keep_mode(const ctl::Call& c, const Beside& b, py::handle real) {
  py::object os = c.global("os");
  py::object st;
  try {
    st = os.attr("stat")(real);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return;  // a new file: its mode is the one the system gives any new file
  }
  py::object fd = b.file.attr("fileno")();
  py::object now = os.attr("fstat")(fd);
  py::object uid = st.attr("st_uid"), gid = st.attr("st_gid");
  if (!ctl::compare(now.attr("st_uid"), uid, Py_EQ) ||
      !ctl::compare(now.attr("st_gid"), gid, Py_EQ)) {
    try {
      os.attr("fchown")(fd, uid, gid);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_PermissionError)) throw;
      try {
        os.attr("fchown")(fd, -1, gid);
      } catch (py::error_already_set& e2) {
        if (!e2.matches(PyExc_PermissionError)) throw;
      }
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  os.attr("fchmod")(fd, ctl::call_builtin("int", st.attr("st_mode")) & py::int_(07777));
}

// Closes and removes the helper file, for the way out of a failed write.
void discard(const ctl::Call& c, Beside& b) {
  ctl::cleanup([&] { b.file.attr("close")(); });
  ctl::cleanup([&] { c.global("os").attr("remove")(b.path); });
}

}  // namespace

void write_beside(const ctl::Call& c, py::handle target, const char* mode,
                  const std::function<void(py::handle file)>& write) {
  py::object os = c.global("os");
  if (ctl::truthy(os.attr("path").attr("isdir")(target))) {
    // What opening the target for writing would say; nothing is written.
    ctl::raise(py::handle(PyExc_IsADirectoryError)(EISDIR, std::strerror(EISDIR), target));
  }
  if (ctl::truthy(os.attr("path").attr("exists")(target)) &&
      !ctl::truthy(os.attr("access")(target, os.attr("W_OK")))) {
    // A file its owner made read-only stays as it is, as opening it would.
    ctl::raise(py::handle(PyExc_PermissionError)(EACCES, std::strerror(EACCES), target));
  }
  // Opening in place writes through a link: the file it names is replaced
  // and the link stays.
  py::object real = py::reinterpret_borrow<py::object>(target);
  if (ctl::truthy(os.attr("path").attr("islink")(target)))
    real = os.attr("path").attr("realpath")(target);
  Beside b = open_beside(c, target, real, mode);
  try {
    keep_mode(c, b, real);
    remove_leftovers(c, b, real);
    write(b.file);
    // On the disk before it takes the target's name: a robot on batteries
    // may lose power right after.
    b.file.attr("flush")();
    os.attr("fsync")(b.file.attr("fileno")());
    b.file.attr("close")();
    os.attr("replace")(b.path, real);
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
