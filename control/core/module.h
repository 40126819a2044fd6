#pragma once
// Modules and their classes: CTL_MODULE, ctl::Module, ctl::ClassBuilder, and
// the imports a module makes.

#include "binding.h"

#include <string>

#if PY_VERSION_HEX >= 0x030C0000
#define CTL_MODULE_INTERPRETERS_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define CTL_MODULE_INTERPRETERS_SLOT
#endif

// Like PYBIND11_MODULE, except that:
//  * an error raised by the module body reaches the importing script as
//    itself (a failing import, a library's own error), as it would from a
//    module written in Python, instead of being wrapped in pybind11's
//    "ImportError: initialization failed";
//  * the module uses multi-phase initialisation: importlib.reload() runs the
//    body again in the same module, and a module dropped from sys.modules and
//    imported again is a new module with its own globals, as for Python code;
//  * it refuses to load in a sub-interpreter (pybind11 keeps its state per
//    process, and would hang or abort there): the import raises ImportError.
//    From 3.12 on it also declares so to the interpreter.
// The body runs once per module object (and again on reload).
#define CTL_MODULE(name, variable)                                                      \
  static void PYBIND11_CONCAT(ctl_module_init_, name)(::pybind11::module_&);            \
  static int PYBIND11_CONCAT(ctl_module_exec_, name)(PyObject * module) {               \
    return ::ctl::exec_module_body(module, &PYBIND11_CONCAT(ctl_module_init_, name));   \
  }                                                                                      \
  static PyModuleDef_Slot PYBIND11_CONCAT(ctl_module_slots_, name)[] = {                \
      {Py_mod_exec, reinterpret_cast<void*>(&PYBIND11_CONCAT(ctl_module_exec_, name))}, \
      CTL_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                         \
  static PyModuleDef PYBIND11_CONCAT(ctl_module_def_, name) = {                         \
      PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,              \
      PYBIND11_CONCAT(ctl_module_slots_, name), nullptr, nullptr, nullptr};             \
  PYBIND11_PLUGIN_IMPL(name) {                                                           \
    PYBIND11_CHECK_PYTHON_VERSION                                                        \
    return PyModuleDef_Init(&PYBIND11_CONCAT(ctl_module_def_, name));                    \
  }                                                                                      \
  void PYBIND11_CONCAT(ctl_module_init_, name)(::pybind11::module_ & (variable))


namespace ctl {

// Used by CTL_MODULE: readies pybind11 and runs the body on the module; on
// error leaves it set and returns -1. (Not in the module's init function:
// 3.13 may run that in a borrowed thread state, for another interpreter.)
int exec_module_body(PyObject* module, void (*body)(py::module_&));

class Module;

// Collects the methods of a class in definition order, then creates it.
class ClassBuilder {
 public:
  ClassBuilder(Module& m, const char* name, py::tuple bases, const char* doc);
  // A private name ("__f") is stored mangled ("_Cls__f"), as the interpreter
  // does; the function keeps "__f" as its name.
  ClassBuilder& def(const char* name, std::vector<Param> params, Body body,
                    const char* doc = nullptr, py::object return_annotation = {});
  // Creates the class, binds it as a module global and returns it.
  py::object done();

 private:
  Module& m_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

class Module {
 public:
  explicit Module(py::module_ m);
  py::dict globals() const { return globals_; }
  // The package this module belongs to ("control"), or "" when loaded alone.
  std::string package() const;

  // import NAME: inside the package first, then top level; returns the
  // imported module (for a dotted name, the last one).
  py::object import(const std::string& name);
  // from NAME import ATTR, with the same search.
  py::object import_from(const std::string& name, const std::string& attr);
  // from .NAME import ATTR: strictly inside the package.
  py::object import_relative(const std::string& name, const std::string& attr);

  void set(const char* name, py::handle value);
  py::object get(const char* name) const;  // as Call::global

  // Creates a module function and binds it.
  py::object def(const char* name, std::vector<Param> params, Body body,
                 const char* doc = nullptr, py::object return_annotation = {});
  ClassBuilder cls(const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

 private:
  py::dict globals_;
};

// from NAME import ATTR inside a call (an import a method makes each time),
// with the same search as Module::import_from from the calling module.
py::object import_from(const Call& c, const std::string& name, const std::string& attr);

// The data-root rule of the modules that keep files: binds `main_path`
// ("/home/pi/class/") and, where "win" occurs in the global
// `system_platform`, `file_path` = os.getcwd() with main_path rebound to
// file_path + win_suffix. Reads the module's globals `system_platform`, `os`.
void bind_data_root(Module& m, const char* win_suffix = "/resources/assets/class/");

}  // namespace ctl
