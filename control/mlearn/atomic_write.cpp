// control.mlearn: the atomic writer of saved models and CSV data sets (a new
// file beside the target, put in place once whole).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mlearn.h"

namespace mlearn {

namespace {

// A helper file beside `real`, created exclusively (an existing file or link
// of that name is never followed) and readable by its owner only, named
// ".NAME.control-PID-N.tmp" (".control-PID-N.tmp" when the longer name does
// not fit). The mark "control-" is ours: a file of the user's that merely
// looks like a temporary one (".2024-01.tmp") is never taken for a leftover.
// Its writer holds a lock on it until the file has taken the target's name:
// a helper file whose lock can be taken is a leftover of a writer that died,
// whatever machine or PID namespace it ran in. `lock` is a second descriptor
// of the file that keeps the lock after the file itself is closed.
struct Beside {
  py::object path;
  py::object file;
  bool short_name = false;
  int lock = -1;

  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (lock >= 0) ::close(lock);
  }
};

// What every helper file's name starts with, after the target's name if any.
constexpr const char* kMark = "control-";

// The names of `real`'s helper files start so: ".NAME.control-" or, in the
// short form, ".control-".
py::str helper_prefix(py::handle base, bool short_name) {
  return short_name ? py::str(std::string(".") + kMark)
                    : py::str(py::str(".") + base + py::str(std::string(".") + kMark));
}

// Whether the system refuses `path` itself as too long a name.
bool name_too_long(py::handle os, py::handle path) {
  try {
    os.attr("lstat")(path);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return ctl::eq(e.value().attr("errno"), ENAMETOOLONG);
    throw;
  }
  return false;
}

// Whether `path` still names the file open as `fd`.
bool still_named(py::handle os, py::handle path, int fd) {
  py::object now;
  try {
    now = os.attr("lstat")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  return ctl::truthy(os.attr("path").attr("samestat")(now, os.attr("fstat")(fd)));
}

// Locks the new helper file of `b`. False when the lock is not to be had or
// the file no longer has its name: a writer that judged it a leftover in
// the moment between its creation and the lock has it (or had it and
// removed it), and the caller takes another name.
bool lock_new(py::handle os, Beside& b) {
  const int fd = b.file.attr("fileno")().cast<int>();
  b.lock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (b.lock < 0) ctl::raise(py::handle(PyExc_OSError)(errno, std::strerror(errno)));
  if (flock(b.lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR)
      ctl::raise(py::handle(PyExc_OSError)(err, std::strerror(err), b.path));
    return false;
  }
  return still_named(os, b.path, fd);
}

// Closes and removes the helper file, for the way out of a failed write (a
// clean-up of the caller's: it drops their errors). Removed even when the
// close fails or a Ctrl-C lands in it.
void discard(const ctl::Call& c, Beside& b) {
  ctl::try_finally([&] { b.file.attr("close")(); },
                   [&] { c.global("os").attr("remove")(b.path); });
}

// Opens and locks a new helper file for `real` into `b`. False when the
// folder takes no new file of ours (no write permission): the caller writes
// in place.
bool open_beside(const ctl::Call& c, py::handle target, py::handle real, const char* mode, Beside& b) {
  py::object os = c.global("os");
  py::object dir = os.attr("path").attr("dirname")(real);
  py::object base = os.attr("path").attr("basename")(real);
  py::object pid = c.global("str")(os.attr("getpid")());
  // Created with the owner's bits alone: the target's are given once the
  // content is written, so no one else can open the file meanwhile.
  py::object private_open = py::module_::import("functools").attr("partial")(
      os.attr("open"), py::arg("mode") = 0600);
  for (int n = 0;; ++n) {
    py::object name = helper_prefix(base, b.short_name) + pid + py::str("-" + std::to_string(n) + ".tmp");
    py::object path = os.attr("path").attr("join")(dir, name);
    try {
      b.file = std::string(mode).find('b') != std::string::npos
                   ? c.global("open")(path, mode, py::arg("opener") = private_open)
                   : c.global("open")(path, mode, py::arg("newline") = "",
                                      py::arg("opener") = private_open);
    } catch (py::error_already_set& e) {
      // A leftover of an earlier run holds the name: take the next one.
      if (e.matches(PyExc_FileExistsError) && n < 100) continue;
      // A target name near the system's limit leaves no room for the
      // helper's longer one.
      if (!b.short_name && e.matches(PyExc_OSError) &&
          ctl::eq(e.value().attr("errno"), ENAMETOOLONG) && !name_too_long(os, real)) {
        b.short_name = true;
        continue;
      }
      if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileExistsError)) throw;
      // A learner's own file in a shared class folder: opening the target
      // in place may still work, and says so with its name if it does not.
      if (e.matches(PyExc_PermissionError)) return false;
      // The same failure as opening the target itself (a missing folder, a
      // read-only file system), told with the target's name, not the helper
      // file's.
      py::object err = e.value();
      ctl::raise(py::type::handle_of(err)(err.attr("errno"), err.attr("strerror"), target));
    }
    b.path = path;
    bool locked = false;
    ctl::undo_on_error([&] { locked = lock_new(os, b); }, [&] { discard(c, b); });
    if (locked) return true;
    // Another writer has the file: it is theirs to remove.
    b.file.attr("close")();
    ::close(b.lock);
    b.lock = -1;
    if (n >= 100) ctl::raise(py::handle(PyExc_FileExistsError)(EEXIST, std::strerror(EEXIST), path));
  }
}

// Whether NAME's middle is a helper file's "PID-N": digits, "-", digits.
bool helper_middle(py::handle middle) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(middle.ptr(), &size);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t i = 0;
  while (i < size && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i == size || s[i] != '-' || i + 1 == size) return false;
  for (Py_ssize_t j = i + 1; j < size; ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  return true;
}

// Removes `path` when it is a regular file whose lock can be taken: no
// writer holds it, so a write that died (power cut, kill -9) left it. The
// lock is held while the file is checked and removed, and the name must
// still be the file locked, so a live writer's file is never taken.
void remove_if_unlocked(py::handle os, py::handle path) {
  if (!S_ISREG(os.attr("lstat")(path).attr("st_mode").cast<long>())) return;
  // O_NONBLOCK: no wait on a lease another process holds.
  py::object flags = py::int_(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int fd = os.attr("open")(path, flags).cast<int>();
  ctl::try_finally(
      [&] {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // a live writer's
        if (still_named(os, path, fd)) os.attr("remove")(path);
      },
      [&] { ::close(fd); });
}

// Removes the helper files of `b`'s kind for the same target that no writer
// holds. Nothing here may fail the write itself.
void remove_leftovers(const ctl::Call& c, const Beside& b, py::handle real) {
  py::object os = c.global("os");
  py::object base = os.attr("path").attr("basename")(real);
  py::object dir = os.attr("path").attr("dirname")(real);
  py::str prefix = helper_prefix(base, b.short_name);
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
    py::object path = os.attr("path").attr("join")(dir, name);
    if (!helper_middle(name[py::slice(skip, len - 4, 1)]) || ctl::eq(path, b.path)) continue;
    try {
      remove_if_unlocked(os, path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

// The process's umask, unchanged: read from the system where it tells it,
// else set and put back at once.
long current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    long mask = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = std::strtol(line + 6, nullptr, 8);
        break;
      }
    std::fclose(f);
    if (mask >= 0) return mask;
  }
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<long>(mask);
}

// The owner and permission bits of `real` onto the new file, as writing the
// file in place would have kept them; a new target gets what any new file
// gets. An owner the system does not let us give is left as it is.
void keep_mode(const ctl::Call& c, const Beside& b, py::handle real) {
  py::object os = c.global("os");
  py::object fd = b.file.attr("fileno")();
  py::object st;
  try {
    st = os.attr("stat")(real);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    os.attr("fchmod")(fd, py::int_(0666 & ~current_umask()));
    return;
  }
  py::object now = os.attr("fstat")(fd);
  py::object uid = st.attr("st_uid"), gid = st.attr("st_gid");
  if (!ctl::eq(now.attr("st_uid"), uid) || !ctl::eq(now.attr("st_gid"), gid)) {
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

// Whether `target` is to be written in place: it is there and no regular
// file (a device, a FIFO, a link to one), a file with other names (a new
// file would take this name from the others), or a link loop, on which
// opening it fails as it should.
bool in_place(py::handle os, py::handle target) {
  py::object st;
  try {
    st = os.attr("stat")(target);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError) && ctl::eq(e.value().attr("errno"), ELOOP)) return true;
    if (e.matches(PyExc_OSError)) return false;
    throw;
  }
  return !S_ISREG(st.attr("st_mode").cast<long>()) || st.attr("st_nlink").cast<long>() > 1;
}

// Opens `target` for writing as a script would, and writes it. `opened`,
// when given, is set once the target is open (and so emptied).
void write_in_place(const ctl::Call& c, py::handle target, const char* mode,
                    const std::function<void(py::handle file)>& write, bool* opened = nullptr) {
  const bool binary = std::string(mode).find('b') != std::string::npos;
  py::object file = binary ? c.global("open")(target, "wb")
                           : c.global("open")(target, "w", py::arg("newline") = "");
  if (opened) *opened = true;
  ctl::try_finally([&] { write(file); }, [&] { file.attr("close")(); });
}

// Gives the complete helper file of `b`, whose copy into the target failed,
// a name that no clean-up takes for a leftover and that a learner sees: the
// helper's without its leading "." and ending ".kept" for ".tmp",
// "NAME.control-PID-N.kept" ("control-PID-N.kept" when the target's name
// leaves no room). No file of the user's is overwritten. The disk is full
// then, maybe of inodes too: a rename that replaces nothing needs none, a
// hard link may (tmpfs counts every name as one), and an empty file of ours
// taken exclusively, which the helper then replaces, needs one. Each way is
// taken where the one before cannot be had. Returns the file's name now; an
// error leaves it under the helper's.
py::object keep_helper(const ctl::Call& c, const Beside& b, py::handle real) {
  py::object os = c.global("os");
  py::object dir = os.attr("path").attr("dirname")(real);
  py::object base = os.attr("path").attr("basename")(real);
  py::object pid = c.global("str")(os.attr("getpid")());
  py::int_ flags(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  enum { kRename, kLink, kCreate } way = kRename;
  bool short_name = b.short_name;
  for (int n = 0; n <= 100;) {
    py::object visible = short_name ? py::str(kMark) : base + py::str(std::string(".") + kMark);
    py::object path = os.attr("path").attr("join")(
        dir, visible + pid + py::str("-" + std::to_string(n) + ".kept"));
    try {
      if (way == kRename) {
        if (ctl::rename_noreplace(b.path, path)) return path;
        way = kLink;
        continue;
      }
      if (way == kLink) {
        os.attr("link")(b.path, path);
        // The content has its name: a helper name left over is a leftover's.
        ctl::best_effort([&] { os.attr("remove")(b.path); });
        return path;
      }
      os.attr("close")(os.attr("open")(path, flags, 0600));
    } catch (py::error_already_set& e) {
      // A file of that name is there (the user's, or one kept before).
      if (e.matches(PyExc_FileExistsError)) {
        ++n;
        continue;
      }
      if (!short_name && e.matches(PyExc_OSError) && ctl::eq(e.value().attr("errno"), ENAMETOOLONG)) {
        short_name = true;
        continue;
      }
      // This way is not to be had here (no hard links, say): the next one.
      if (way != kCreate && e.matches(PyExc_OSError)) {
        way = way == kRename ? kLink : kCreate;
        continue;
      }
      throw;
    }
    ctl::undo_on_error([&] { os.attr("replace")(b.path, path); },
                       [&] { os.attr("remove")(path); });
    return path;
  }
  return b.path;
}

// Copies the finished helper file of `b` into `target`, opened for writing
// as a script would. Once the target is open it is emptied, and the helper
// file holds the only complete content: when the copy fails after that, the
// helper is kept (keep_helper), `kept` is set, and an OSError is raised
// again naming the kept file, with the target as its second name.
void copy_in_place(const ctl::Call& c, py::handle target, py::handle real, const Beside& b,
                   bool& kept) {
  py::object copy = py::module_::import("shutil").attr("copyfileobj");
  py::object helper = c.global("open")(b.path, "rb");
  bool opened = false;
  try {
    ctl::try_finally(
        [&] {
          write_in_place(c, target, "wb", [&](py::handle file) { copy(helper, file); }, &opened);
        },
        [&] { helper.attr("close")(); });
  } catch (py::error_already_set& e) {
    if (!opened) throw;
    kept = true;
    py::object path = b.path;
    ctl::cleanup([&] { path = keep_helper(c, b, real); });
    py::object err = e.value();
    if (!e.matches(PyExc_OSError) || err.attr("errno").is_none()) throw;
    ctl::raise(py::type::handle_of(err)(err.attr("errno"), err.attr("strerror"), path,
                                        py::none(), target));
  }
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
  if (in_place(os, target)) {
    // Written in place, as opening it for writing would: a device or a FIFO
    // takes the bytes itself and is never replaced by a regular file, and
    // every name of a linked file sees the new content.
    write_in_place(c, target, mode, write);
    return;
  }
  // Opening in place writes through a link: the file it names is replaced
  // and the link stays.
  py::object real = py::reinterpret_borrow<py::object>(target);
  if (ctl::truthy(os.attr("path").attr("islink")(target)))
    real = os.attr("path").attr("realpath")(target);
  Beside b;
  if (!open_beside(c, target, real, mode, b)) {
    write_in_place(c, target, mode, write);
    return;
  }
  // Set once the helper file is the only complete copy left (see
  // copy_in_place): it is kept then, not removed.
  bool kept = false;
  ctl::undo_on_error(
      [&] {
        remove_leftovers(c, b, real);
        write(b.file);
        b.file.attr("flush")();
        keep_mode(c, b, real);
        // On the disk before it takes the target's name: a robot on
        // batteries may lose power right after.
        os.attr("fsync")(b.file.attr("fileno")());
        b.file.attr("close")();
        // Still locked (by `b.lock`) until it has the target's name.
        bool refused = false;
        try {
          os.attr("replace")(b.path, real);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_PermissionError)) throw;
          refused = true;
        }
        if (refused) {
          // A sticky folder (a shared class folder, /tmp) lets none but a
          // file's owner replace it, though another user may write it: the
          // content goes in place.
          copy_in_place(c, target, real, b, kept);
          os.attr("remove")(b.path);
        }
      },
      [&] {
        if (!kept) discard(c, b);
      });
}

}  // namespace mlearn
