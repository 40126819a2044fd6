#include "ctl.h"

#include <cstring>
#include <exception>
#include <memory>

namespace ctl {

namespace {

struct FuncInfo {
  std::string name;
  std::string qualname;
  std::vector<Param> params;  // "self" first for methods
  size_t required = 0;        // parameters without a default, all leading
  Body body;
};

// The function object: binds like a def, calls a C++ body, binds to an
// instance like a Python function (so it can sit in a class dict).
struct Func {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FuncInfo* info;
  PyObject* globals;
  PyObject* dict;
};

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += (names.size() > 2 ? ", " : " ");
    if (i && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Inside a catch: sets the Python error for the C++ exception being handled;
// one that carries no Python error becomes `other`.
void set_error_from_current(PyObject* other) {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(other, e.what());
  } catch (...) {
    PyErr_SetString(other, "unknown C++ exception");
  }
}

PyObject* type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
  auto* f = reinterpret_cast<Func*>(callable);
  const FuncInfo& s = *f->info;
  const size_t np = s.params.size();
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  // Built only for an error message: a call that binds pays nothing for it.
  auto who = [&s] { return s.qualname + "()"; };

  if (nargs > np) {
    std::string takes;
    if (s.required == np)
      takes = std::to_string(np) + " positional argument" + (np == 1 ? "" : "s");
    else
      takes = "from " + std::to_string(s.required) + " to " + std::to_string(np) +
              " positional arguments";
    return type_error(who() + " takes " + takes + " but " + std::to_string(nargs) +
                      (nargs == 1 ? " was" : " were") + " given");
  }

  PyObject* small[12];
  std::vector<PyObject*> big;
  PyObject** bound = small;
  if (np > 12) {
    big.resize(np);
    bound = big.data();
  }
  for (size_t i = 0; i < np; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (!kname) return nullptr;
      size_t idx = np;
      for (size_t i = 0; i < np; ++i)
        if (s.params[i].name == kname) {
          idx = i;
          break;
        }
      if (idx < np && s.params[idx].positional_only) {
        std::string names;
        for (Py_ssize_t j = 0; j < nk; ++j) {
          const char* other = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, j));
          if (!other) return nullptr;
          for (const auto& p : s.params)
            if (p.positional_only && p.name == other) {
              if (!names.empty()) names += ", ";
              names += other;
            }
        }
        return type_error(who() + " got some positional-only arguments passed as keyword arguments: '" +
                          names + "'");
      }
      if (idx == np)
        return type_error(who() + " got an unexpected keyword argument '" + kname + "'");
      if (bound[idx])
        return type_error(who() + " got multiple values for argument '" + kname + "'");
      bound[idx] = args[nargs + k];
    }
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < np; ++i) {
    if (bound[i]) continue;
    if (s.params[i].dflt)
      bound[i] = s.params[i].dflt.ptr();
    else
      missing.push_back(s.params[i].name);
  }
  if (!missing.empty())
    return type_error(who() + " missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") +
                      ": " + join_names(missing));

  for (size_t i = 0; i < np; ++i) {
    if (!s.params[i].str_checked) continue;
    PyObject* v = bound[i];
    if (v == Py_None || Py_IS_TYPE(v, &PyUnicode_Type)) continue;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 s.params[i].name.c_str(), "str", Py_TYPE(v)->tp_name);
    return nullptr;
  }

  try {
    Call call(bound, np, f->globals);
    py::object r = s.body(call);
    if (!r) return py::none().release().ptr();
    return r.release().ptr();
  } catch (...) {
    set_error_from_current(PyExc_RuntimeError);
  }
  return nullptr;
}

PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(self, args, kwargs);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  return 0;
}

int func_clear(PyObject* self) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->dict);
  return 0;
}

void func_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* f = reinterpret_cast<Func*>(self);
  func_clear(self);
  delete f->info;
  f->info = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* func_repr(PyObject* self) {
  auto* f = reinterpret_cast<Func*>(self);
  return PyUnicode_FromFormat("<function %s at %p>", f->info->qualname.c_str(), self);
}

PyObject* func_get_globals(PyObject* self, void*) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_INCREF(f->globals);
  return f->globals;
}

PyGetSetDef func_getset[] = {
    {"__globals__", func_get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A C struct, not a Python object: safe as a static. Each extension module
// that links this layer has its own copy, which is harmless.
PyTypeObject FuncType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "cfunction";
  t.tp_basicsize = sizeof(Func);
  t.tp_dealloc = func_dealloc;
  t.tp_vectorcall_offset = offsetof(Func, vectorcall);
  t.tp_repr = func_repr;
  t.tp_call = func_call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = func_traverse;
  t.tp_clear = func_clear;
  t.tp_getset = func_getset;
  t.tp_descr_get = func_descr_get;
  t.tp_dictoffset = offsetof(Func, dict);
  return t;
}();

void ready_type() {
  if (!(FuncType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&FuncType) < 0)
    throw py::error_already_set();
}

std::string module_name(py::handle globals) {
  PyObject* n = PyDict_GetItemString(globals.ptr(), "__name__");
  return n ? py::str(n).cast<std::string>() : std::string();
}

}  // namespace

// ---- functions ---------------------------------------------------------------

py::object make_function(py::dict globals, const std::string& name, const std::string& qualname,
                         bool method, std::vector<Param> params, Body body, const char* doc,
                         py::object return_annotation) {
  ready_type();
  auto info = std::make_unique<FuncInfo>();
  info->name = name;
  info->qualname = qualname;
  if (method) info->params.emplace_back("self");
  for (auto& p : params) info->params.push_back(std::move(p));
  bool seen_default = false;
  for (auto& p : info->params) {
    if (p.dflt)
      seen_default = true;
    else if (seen_default)
      throw std::logic_error("non-default parameter follows default parameter: " + p.name);
    else
      ++info->required;
  }
  info->body = std::move(body);

  py::dict annotations;
  py::list defaults;
  for (auto& p : info->params) {
    if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (p.dflt) defaults.append(p.dflt);
  }
  if (return_annotation) annotations["return"] = return_annotation;

  Func* f = PyObject_GC_New(Func, &FuncType);
  if (!f) throw py::error_already_set();
  f->vectorcall = func_vectorcall;
  f->info = info.release();
  f->globals = globals.inc_ref().ptr();
  f->dict = PyDict_New();
  py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(obj.ptr());
  if (!f->dict) throw py::error_already_set();

  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(qualname);
  d["__module__"] = py::str(module_name(globals));
  d["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
  d["__annotations__"] = annotations;
  d["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
  d["__kwdefaults__"] = py::none();
  return obj;
}

py::object global(py::handle globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals.ptr(), name);
  if (v) return py::reinterpret_borrow<py::object>(v);
  PyObject* b = PyEval_GetBuiltins();
  if (b && (v = PyDict_GetItemString(b, name))) return py::reinterpret_borrow<py::object>(v);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::object Call::global(const char* name) const { return ctl::global(globals_, name); }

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
  m_.set(name_.c_str(), cls);
  return cls;
}

// ---- modules -------------------------------------------------------------------

Module::Module(py::module_ m) : m_(m), globals_(m.attr("__dict__")) {}

std::string Module::package() const {
  std::string n = module_name(globals_);
  auto dot = n.rfind('.');
  return dot == std::string::npos ? std::string() : n.substr(0, dot);
}

py::object Module::import(const std::string& name) {
  auto importlib = py::module_::import("importlib");
  std::string pkg = package();
  if (!pkg.empty()) {
    try {
      return importlib.attr("import_module")(pkg + "." + name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  return importlib.attr("import_module")(name);
}

py::object Module::import_from(const std::string& name, const std::string& attr) {
  py::object mod = import(name);
  if (py::hasattr(mod, attr.c_str())) return mod.attr(attr.c_str());
  // A submodule not yet loaded, as "from pkg import sub" would find it.
  std::string full = py::str(mod.attr("__name__")).cast<std::string>() + "." + attr;
  try {
    return py::module_::import("importlib").attr("import_module")(full);
  } catch (py::error_already_set& e) {
    // Only a member that does not exist is "cannot import name"; an error
    // raised while loading the member (a library it lacks) is its own.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::getattr(e.value(), "name", py::none());
    if (!ctl::compare(missing, py::str(full), Py_EQ)) throw;
  }
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr.c_str(),
               name.c_str());
  throw py::error_already_set();
}

py::object Module::import_relative(const std::string& name, const std::string& attr) {
  std::string pkg = package();
  if (pkg.empty()) {
    PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
    throw py::error_already_set();
  }
  py::object mod = py::module_::import("importlib").attr("import_module")(pkg + "." + name);
  if (!py::hasattr(mod, attr.c_str())) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s.%s'", attr.c_str(),
                 pkg.c_str(), name.c_str());
    throw py::error_already_set();
  }
  return mod.attr(attr.c_str());
}

PyObject* run_module_body(py::module_& m, void (*body)(py::module_&)) {
  try {
    body(m);
    return m.ptr();  // the reference that creating the module returned
  } catch (...) {
    set_error_from_current(PyExc_ImportError);
  }
  return nullptr;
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

void def_assist_converse(Module& m) {
  m.cls("Assist_converse").def("__init__", {}, [](Call&) { return py::none(); }).done();
}

void def_new_file(Module& m) {
  m.def("new_file", {arg("path")}, [](Call& c) {
    py::object os = c.global("os");
    if (ctl::truthy(os.attr("path").attr("isdir")(c[0]))) return py::none();
    ctl::print(c, py::str("未找到该文件夹。开始创建文件夹"));
    os.attr("makedirs")(c[0]);
    return py::none();
  });
}

void bind_vision_dirs(Module& m) {
  py::object root = m.get("main_path");
  m.set("picture_path", root + py::str("picture/"));
  m.set("model_path", root + py::str("model/"));
  m.set("d_path", root + py::str("camera_pos/"));
  m.set("dat_path", root + py::str("data/face_recognize/"));
}

// ---- helpers -------------------------------------------------------------------

void print(const Call& c, py::handle value) { c.global("print")(value); }

void print(const Call& c, std::initializer_list<py::handle> values) {
  py::tuple t(values.size());
  size_t i = 0;
  for (auto v : values) t[i++] = v;
  c.global("print")(t);
}

bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

py::object floordiv(py::handle a, py::handle b) {
  PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object mod(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object builtin(const char* name) {
  PyObject* b = PyEval_GetBuiltins();
  PyObject* v = b ? PyDict_GetItemString(b, name) : nullptr;
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object len(py::handle v) { return builtin("len")(v); }

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  py::iterator it = py::iter(value);
  for (auto item : it) {
    if (out.size() == n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
      throw py::error_already_set();
    }
    out.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (out.size() < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n,
                 out.size());
    throw py::error_already_set();
  }
  return out;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object cv_text(py::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    PyObject* b = PyUnicode_AsUTF8String(v.ptr());
    if (!b) throw py::error_already_set();
    Py_DECREF(b);
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace ctl

namespace ctl {
const Body* function_body(py::handle f) {
  if (!f || Py_TYPE(f.ptr()) != &FuncType) return nullptr;
  return &reinterpret_cast<Func*>(f.ptr())->info->body;
}
}  // namespace ctl

namespace ctl {
py::object global(py::handle globals, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (!v && !PyErr_Occurred()) {
    PyObject* b = PyEval_GetBuiltins();
    if (b) v = PyDict_GetItemWithError(b, name.ptr());
  }
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw py::error_already_set();
}
}  // namespace ctl
