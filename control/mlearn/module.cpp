// control.mlearn: data sets, feature preparation, classifiers, saved models
// and picture data sets.
#include "mlearn.h"

namespace mlearn {

namespace {

bool is_import_error(py::error_already_set& e) { return e.matches(PyExc_ImportError); }

// `from MODULE import ATTR` for one full module name.
py::object from_module(const std::string& module, const char* attr) {
  py::object import_module = py::module_::import("importlib").attr("import_module");
  py::object mod = import_module(module);
  if (py::hasattr(mod, attr)) return mod.attr(attr);
  // A submodule not loaded yet, as the import statement would find it.
  const std::string sub = module + "." + attr;
  try {
    import_module(sub);
  } catch (py::error_already_set& e) {
    // Only the submodule itself being absent means "no such name"; a module
    // it needs being absent is its own error.
    if (!e.matches(PyExc_ModuleNotFoundError) ||
        !py::str(py::getattr(e.value(), "name", py::none())).equal(py::str(sub)))
      throw;
  }
  if (py::hasattr(mod, attr)) return mod.attr(attr);
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module.c_str());
  throw py::error_already_set();
}

}  // namespace

py::object import_from(const ctl::Call& c, const char* name, const char* attr) {
  PyObject* mod_name = PyDict_GetItemString(c.globals().ptr(), "__name__");
  std::string full = mod_name && PyUnicode_Check(mod_name) ? py::str(mod_name).cast<std::string>() : "";
  auto dot = full.rfind('.');
  if (dot != std::string::npos) {
    try {
      return from_module(full.substr(0, dot) + "." + name, attr);
    } catch (py::error_already_set& e) {
      if (!is_import_error(e)) throw;
    }
  }
  return from_module(name, attr);
}

Beside open_beside(const ctl::Call& c, py::handle target, const char* mode) {
  py::object os = c.global("os");
  py::object dir = os.attr("path").attr("dirname")(target);
  py::object base = os.attr("path").attr("basename")(target);
  py::object pid = c.global("str")(os.attr("getpid")());
  for (int n = 0;; ++n) {
    py::object name = py::str(".") + base + py::str(".") + pid + py::str("-" + std::to_string(n) + ".tmp");
    py::object path = os.attr("path").attr("join")(dir, name);
    try {
      py::object file = std::string(mode).find('b') != std::string::npos
                            ? c.global("open")(path, mode)
                            : c.global("open")(path, mode, py::arg("newline") = "");
      return {path, file};
    } catch (py::error_already_set& e) {
      // A leftover of an earlier run holds the name: take the next one.
      if (!e.matches(PyExc_FileExistsError) || n >= 100) throw;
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
