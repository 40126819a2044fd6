// Imports: inside the module's package first, then at the top level, and
// never losing a Ctrl-C that a library swallows while it loads.
#include "detail.h"

#include <csignal>
#include <memory>
#include <optional>

namespace ctl {

using namespace detail;


namespace {

std::string package_of(py::handle globals) {
  std::string n = module_name(globals);
  auto dot = n.rfind('.');
  return dot == std::string::npos ? std::string() : n.substr(0, dot);
}

// Puts the SIGINT handler back when the import is over (only if the import
// left the watch in place: a handler the library set is its own business).
// A press that lands as it goes back is raised by the caller: `held`, or
// the watch saw it.
void unwatch(py::handle watch, py::handle old, std::optional<py::error_already_set>& held) {
  put_back(SIGINT, watch, old, held, true);
}

// A KeyboardInterrupt, as a bare `raise KeyboardInterrupt` makes it.
py::object interrupt() {
  PyObject* ki = PyObject_CallNoArgs(PyExc_KeyboardInterrupt);
  if (!ki) raise();
  return py::reinterpret_steal<py::object>(ki);
}

// importlib.import_module(name), where a Ctrl-C cannot get lost. Some
// libraries clear the KeyboardInterrupt raised while they load (OpenCV's
// module set-up does): the script would go on after the import as if no key
// had been pressed, and a robot would start to drive. So while a module
// loads, the interrupt handler is wrapped to note the interrupt it raises;
// one that the import swallowed (or turned into another error) is raised
// again when the import is over.
py::object import_module(const std::string& name) {
  py::object importlib = py::module_::import("importlib");
  py::object modules = py::module_::import("sys").attr("modules");
  py::str key(name);
  if (modules.contains(key)) return importlib.attr("import_module")(key);
  std::optional<py::error_already_set> held;
  py::object old = get_handler(SIGINT, held);
  if (held) throw *held;
  if (!PyCallable_Check(old.ptr())) return importlib.attr("import_module")(key);
  auto raised = std::make_shared<bool>(false);
  py::cpp_function watch([old, raised](py::args args) -> py::object {
    try {
      return old(*args);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) *raised = true;
      throw;
    }
  });
  // Set as the drive sets its handler: a library's own C handler in front of
  // Python's stays.
  bool watching = false;
  try {
    watching = set_handler(SIGINT, watch, true, held);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: nothing to watch
    return importlib.attr("import_module")(key);
  }
  if (held) {
    // A press as it went in: raised before the import, the handler as it was.
    if (watching) unwatch(watch, old, held);
    throw *held;
  }
  if (!watching) return importlib.attr("import_module")(key);
  py::object mod;
  try {
    undo_on_error([&] { mod = importlib.attr("import_module")(key); },
                  [&] {
                    std::optional<py::error_already_set> late;
                    unwatch(watch, old, late);
                    if (late && !*raised) throw *late;
                  });
  } catch (py::error_already_set& e) {
    if (!*raised || e.matches(PyExc_KeyboardInterrupt)) throw;
    py::object ki = interrupt();
    PyException_SetContext(ki.ptr(), e.value().inc_ref().ptr());
    raise(ki);
  }
  unwatch(watch, old, held);
  if (*raised) raise(interrupt());
  if (held) throw *held;
  return mod;
}

py::object import_in(const std::string& pkg, const std::string& name) {
  if (!pkg.empty()) {
    try {
      return import_module(pkg + "." + name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  return import_module(name);
}

py::object import_from_in(const std::string& pkg, const std::string& name, const std::string& attr) {
  py::object mod = import_in(pkg, name);
  if (py::hasattr(mod, attr.c_str())) return mod.attr(attr.c_str());
  // A submodule not yet loaded, as "from pkg import sub" would find it.
  std::string full = py::str(mod.attr("__name__")).cast<std::string>() + "." + attr;
  try {
    return import_module(full);
  } catch (py::error_already_set& e) {
    // Only a member that does not exist is "cannot import name"; an error
    // raised while loading the member (a library it lacks) is its own.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::getattr(e.value(), "name", py::none());
    if (!ctl::eq(missing, py::str(full))) throw;
  }
  raise(PyExc_ImportError, "cannot import name '" + attr + "' from '" + name + "'");
}

}  // namespace

std::string Module::package() const { return package_of(globals_); }

py::object Module::import(const std::string& name) { return import_in(package(), name); }

py::object Module::import_from(const std::string& name, const std::string& attr) {
  return import_from_in(package(), name, attr);
}

py::object import_from(const Call& c, const std::string& name, const std::string& attr) {
  return import_from_in(package_of(c.globals()), name, attr);
}

py::object Module::import_relative(const std::string& name, const std::string& attr) {
  std::string pkg = package();
  if (pkg.empty()) {
    raise(PyExc_ImportError, "attempted relative import with no known parent package");
  }
  py::object mod = import_module(pkg + "." + name);
  if (!py::hasattr(mod, attr.c_str())) {
    raise(PyExc_ImportError, "cannot import name '" + attr + "' from '" + pkg + "." + name + "'");
  }
  return mod.attr(attr.c_str());
}

}  // namespace ctl
