// Modules and classes: the module body at import and reload, Module and
// ClassBuilder.
#include "detail.h"

namespace ctl {

using namespace detail;

Module::Module(py::module_ m) : globals_(m.attr("__dict__")) {}

// ---- classes -------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, const char* name, py::tuple bases, const char* doc)
    : m_(m), name_(name), bases_(std::move(bases)) {
  ns_["__module__"] = py::str(module_name(m.globals()));
  ns_["__qualname__"] = py::str(name);
  if (doc) ns_["__doc__"] = py::str(doc);
}

// The interpreter's private-name mangling: "__f" in class "_Cls" is "_Cls__f";
// dunder names and classes named only by underscores are left alone.
static std::string mangle(const std::string& cls, const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "__") != 0) return name;
  if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
  if (name.find('.') != std::string::npos) return name;
  auto first = cls.find_first_not_of('_');
  if (first == std::string::npos) return name;
  return "_" + cls.substr(first) + name;
}

ClassBuilder& ClassBuilder::def(const char* name, std::vector<Param> params, Body body,
                                const char* doc, py::object return_annotation) {
  ns_[py::str(mangle(name_, name))] = make_function(m_.globals(), name, name_ + "." + name, true, std::move(params),
                            std::move(body), doc, std::move(return_annotation));
  return *this;
}

py::object ClassBuilder::done() {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name_), bases_, ns_);
  direct_construction(cls);
  m_.set(name_.c_str(), cls);
  return cls;
}

namespace {

// The interpreter's module object, as far as the fields touched below (the
// same from 3.5 through 3.13).
struct ModuleLayout {
  PyObject_HEAD
  PyObject* md_dict;
  PyModuleDef* md_def;
  void* md_state;
};

// The interpreter marks an extension module as run by giving it a state
// block, even an empty one, and then makes importlib.reload() of it a no-op.
// A module written in Python runs its body again on reload, so ours drop
// the (empty) block once the body has run. Done only where the object is
// laid out as expected, which the public accessors confirm.
void allow_reload(PyObject* module) {
  if (!PyModule_CheckExact(module) ||
      static_cast<size_t>(PyModule_Type.tp_basicsize) < sizeof(ModuleLayout))
    return;
  auto* md = reinterpret_cast<ModuleLayout*>(module);
  PyModuleDef* def = PyModule_GetDef(module);
  if (!def || def->m_size != 0 || md->md_def != def || md->md_dict != PyModule_GetDict(module) ||
      !md->md_state || md->md_state != PyModule_GetState(module))
    return;
  PyMem_Free(md->md_state);
  md->md_state = nullptr;
}

}  // namespace

int exec_module_body(PyObject* module, void (*body)(py::module_&)) {
  // pybind11 keeps its state per process, bound to the main interpreter's
  // thread states: in another interpreter it would hang or abort. (A
  // legacy sub-interpreter ignores the module's declaration.)
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    const char* name = PyModule_GetName(module);
    if (name)
      PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return -1;
  }
  try {
    py::detail::get_internals();
    PyObject* globals = PyModule_GetDict(module);
    GlobalsScope scope(globals, builtins_for(globals));
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    body(m);
    allow_reload(module);
    return 0;
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current(PyExc_ImportError);
  }
  return -1;
}

void Module::set(const char* name, py::handle value) { globals_[name] = value; }

py::object Module::get(const char* name) const { return ctl::global(globals_, name); }

py::object Module::def(const char* name, std::vector<Param> params, Body body, const char* doc,
                       py::object return_annotation) {
  py::object f = make_function(globals_, name, name, false, std::move(params), std::move(body),
                               doc, std::move(return_annotation));
  set(name, f);
  return f;
}

ClassBuilder Module::cls(const char* name, py::tuple bases, const char* doc) {
  return ClassBuilder(*this, name, std::move(bases), doc);
}

void bind_data_root(Module& m, const char* win_suffix) {
  m.set("main_path", py::str("/home/pi/class/"));
  if (contains(m.get("system_platform"), py::str("win"))) {
    m.set("file_path", m.get("os").attr("getcwd")());
    m.set("main_path", m.get("file_path") + py::str(win_suffix));
  }
}

}  // namespace ctl
