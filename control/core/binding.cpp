// The function type: a def's behaviour around a C++ body.
#include "detail.h"

#include <pybind11/eval.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace ctl {
namespace detail {

// Borrowed pointers to the globals and builtins of the package function now running on this
// thread; call_body installs a function's own pair through GlobalsScope for the length of its body
// and the previous pair comes back when the scope ends.
thread_local PyObject* current_globals = nullptr;
thread_local PyObject* current_builtins = nullptr;

// Borrowed result, found in this order: the globals' __builtins__ (a module is replaced by its
// dict), then the running code's builtins when these globals are the running ones, then the
// interpreter's current builtins. PyDict_GetItemString hides lookup errors, so a failure there
// counts as absent.
PyObject* builtins_for(PyObject* globals) {
  PyObject* b = PyDict_GetItemString(globals, "__builtins__");
  if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
  if (b && PyDict_Check(b)) return b;
  if (globals == current_globals && current_builtins) return current_builtins;
  return PyEval_GetBuiltins();
}

// Unlike builtins_for, the installed builtins win over the globals' own __builtins__ whenever
// these globals belong to the code running now.
PyObject* running_builtins(PyObject* globals) {
  return globals == current_globals && current_builtins ? current_builtins : builtins_for(globals);
}

// The WithError lookups let an error raised while hashing or comparing the name escape as itself;
// NameError is set only when nothing is pending. Every miss throws.
py::object lookup(PyObject* globals, PyObject* builtins, py::handle name) {
  PyObject* v = globals ? PyDict_GetItemWithError(globals, name.ptr()) : nullptr;
  if (!v && !PyErr_Occurred() && builtins) v = PyDict_GetItemWithError(builtins, name.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw py::error_already_set();
}

// PyDict_GetItemString swallows lookup errors, so any miss here becomes NameError.
py::object lookup(PyObject* globals, PyObject* builtins, const char* name) {
  PyObject* v = globals ? PyDict_GetItemString(globals, name) : nullptr;
  if (!v && builtins) v = PyDict_GetItemString(builtins, name);
  if (v) return py::reinterpret_borrow<py::object>(v);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

// Must run inside a catch block, since the bare throw rethrows the exception being handled. Order
// matters: pybind11's builtin_exception and std::bad_alloc are both std::exception, so they must
// be caught before the generic handler would turn them into `other`.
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
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(other, "unknown C++ exception");
  }
}

// New reference, or null with an error set. A str assigned to __qualname__ wins, so renaming the
// function changes its repr and argument errors; anything else falls back to the name given at
// creation.
PyObject* qualname_of(Func* f) {
  PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
  if (q && PyUnicode_Check(q)) {
    Py_INCREF(q);
    return q;
  }
  return PyUnicode_FromString(f->info->qualname.c_str());
}

PyObject* call_body(Func* f, PyObject* const* bound, size_t np) {
  // Counted like a def's frame, and refused while the C stack is still
  // deep enough for the library calls a body makes, whatever the limit.
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on a def's frame counts against the recursion limit apart from
  // the C calls, and its error names no call; the C checks below still hold.
  PyThreadState* ts = PyThreadState_Get();
  // Decrements first and undoes it on refusal, so the counter stays balanced on both paths.
  if (ts->py_recursion_remaining-- <= 0) {
    ts->py_recursion_remaining++;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return nullptr;
  }
  // The destructor gives the frame back on every exit, including a C++ exception or forced unwind
  // passing through.
  struct PyFrameCount {
    PyThreadState* ts;
    ~PyFrameCount() { ts->py_recursion_remaining++; }
  } py_frame{ts};
#endif
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  // Checked after entering, so this path must leave the recursive call itself before returning.
  if (stack_short()) {
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
  }
  PyObject* result = nullptr;
  try {
    GlobalsScope scope(f->globals, f->builtins);
    Call call(bound, np, f->globals, f->builtins, &f->info->params);
    py::object r = f->info->body(call);
    // null: None, or the error the body set
    result = r ? r.release().ptr() : PyErr_Occurred() ? nullptr : py::none().release().ptr();
  } catch (forced_unwind&) {
    // glibc ending a thread (a daemon thread at interpreter exit): let it go.
    throw;
  } catch (...) {
    // A C++ exception carrying no Python error surfaces as RuntimeError.
    set_error_from_current(PyExc_RuntimeError);
  }
  // Runs on success and failure alike; the 3.12 frame count is returned afterwards by py_frame's
  // destructor.
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
  auto* f = reinterpret_cast<Func*>(callable);
  // Held for the call: the body may assign __defaults__ anew.
  PyObject* defaults = f->defaults;
  Py_XINCREF(defaults);
  // PyVectorcall_NARGS strips the offset flag bit from nargsf, leaving the plain positional count.
  PyObject* r = bind_and_call(f, args, PyVectorcall_NARGS(nargsf), kwnames, defaults);
  Py_XDECREF(defaults);
  return r;
}

// Calls with an args tuple and kwargs dict are converted by the interpreter into the vectorcall
// above.
PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(self, args, kwargs);
}

// Read through an instance it yields a bound method; read through the class (obj null or None) it
// yields itself, as a def does.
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
  Py_VISIT(f->builtins);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  return 0;
}

// Py_CLEAR nulls each field, so calling this after a garbage-collector clear, or on a half-built
// object from make_function, is harmless.
int func_clear(PyObject* self) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->code);
  return 0;
}

// Untracked first so the collector never sees a half-torn object; forget_direct_init then drops
// class-table entries naming this function before its address can be reused.
void func_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  forget_direct_init(self);
  auto* f = reinterpret_cast<Func*>(self);
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  func_clear(self);
  delete f->info;
  f->info = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// For example "<function Cls.f at 0x...>", with the current __qualname__.
PyObject* func_repr(PyObject* self) {
  auto* f = reinterpret_cast<Func*>(self);
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return nullptr;
  return PyUnicode_FromFormat("<function %U at %p>", q.ptr(), self);
}

PyObject* func_get_globals(PyObject* self, void*) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_INCREF(f->globals);
  return f->globals;
}

PyObject* func_get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<Func*>(self);
  // No defaults reads as None, as for a def.
  PyObject* d = f->defaults ? f->defaults : Py_None;
  Py_INCREF(d);
  return d;
}

int func_set_defaults(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<Func*>(self);
  // Assigning None or deleting both clear the defaults. A new tuple takes effect at the next call,
  // where its items belong to the last parameters: with (a, b, c) and (1,), only c gets 1.
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(f->defaults, value);
  return 0;
}

// A code object of a def with the same parameters, so that inspect.signature
// (and help(), and editors) read the parameters as they read a def's.
PyObject* func_get_code(PyObject* self, void*) {
  auto* f = reinterpret_cast<Func*>(self);
  // Built once on first access and cached in f->code.
  if (!f->code) {
    try {
      const FuncInfo& s = *f->info;
      // For params a, b with one positional-only: i=0 gives "a, /", i=1 adds ", b", so the source
      // is "def f(a, /, b): pass". With posonly 0, i+1 never equals it and no slash appears.
      std::string src = "def " + s.name + "(";
      for (size_t i = 0; i < s.params.size(); ++i) {
        if (i) src += ", ";
        src += s.params[i].name;
        if (i + 1 == s.posonly) src += ", /";
      }
      src += "): pass\n";
      py::dict ns;
      // Executed in a fresh dict; the code object carries only names and the positional-only
      // count, not defaults or annotations.
      py::exec(py::str(src), ns, ns);
      py::object code = ns[py::str(s.name)].attr("__code__");
      PyObject* file = PyDict_GetItemString(f->globals, "__file__");
      // The module's __file__ when it is a str, else "<control>".
      code = code.attr("replace")(
          py::arg("co_qualname") = py::str(s.qualname),
          py::arg("co_filename") = file && PyUnicode_Check(file) ? py::reinterpret_borrow<py::object>(file)
                                                                : py::object(py::str("<control>")));
      f->code = code.release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }
  Py_INCREF(f->code);
  return f->code;
}

// Pickled, copied and deep-copied as what it is: a global found by its
// qualified name, like a def (and like a builtin function).
PyObject* func_reduce(PyObject* self, PyObject*) {
  // A string from __reduce__ makes pickle store a reference to the global of that name, and makes
  // copy and deepcopy return the object itself.
  return qualname_of(reinterpret_cast<Func*>(self));
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__globals__", func_get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__code__", func_get_code, nullptr, nullptr, nullptr},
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
  // The method-descriptor flag lets the interpreter call it with the instance as first argument
  // without making a bound method.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = func_traverse;
  t.tp_clear = func_clear;
  t.tp_methods = func_methods;
  t.tp_getset = func_getset;
  t.tp_descr_get = func_descr_get;
  // Gives instances the __dict__ that __dict__, __qualname__ and the other attributes live in.
  t.tp_dictoffset = offsetof(Func, dict);
  t.tp_weaklistoffset = offsetof(Func, weaklist);
  return t;
}();

void ready_type() {
  // make_function calls this each time; the flag check makes later calls cheap.
  if (!(FuncType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&FuncType) < 0)
    throw py::error_already_set();
}

std::string module_name(py::handle globals) {
  PyObject* n = PyDict_GetItemString(globals.ptr(), "__name__");
  // Empty when globals lack __name__, so __module__ is then "".
  return n ? py::str(n).cast<std::string>() : std::string();
}

}  // namespace detail

using namespace detail;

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
  // A method's "self" is positional-only when the parameters after it are.
  if (method && info->params.size() > 1 && info->params[1].positional_only)
    info->params[0].positional_only = true;
  // Defaults must form a trailing run and positional-only parameters a leading run, whose length
  // becomes posonly: (a posonly, b, c=1) gives posonly 1, while (a, b posonly) throws.
  bool seen_default = false, seen_plain = false;
  for (auto& p : info->params) {
    if (p.dflt)
      seen_default = true;
    else if (seen_default)
      throw std::logic_error("non-default parameter follows default parameter: " + p.name);
    if (!p.positional_only)
      seen_plain = true;
    else if (seen_plain)
      throw std::logic_error("positional-only parameter follows another: " + p.name);
    else
      ++info->posonly;
  }
  for (auto& p : info->params) {
    info->str_checked = info->str_checked || p.str_checked;
    // Interned so that bind_and_call can usually match a keyword by pointer, since keyword names
    // in calls are normally interned too.
    PyObject* n = PyUnicode_InternFromString(p.name.c_str());
    if (!n) throw py::error_already_set();
    info->names.push_back(py::reinterpret_steal<py::object>(n));
  }
  info->body = std::move(body);

  py::dict annotations;
  // Collected in parameter order; as defaults are trailing, the tuple lines up with the last
  // parameters, which is how bind_and_call reads it.
  py::list defaults;
  for (auto& p : info->params) {
    if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (p.dflt) defaults.append(p.dflt);
    // From here on the function object owns them.
    p.annotation = py::object();
    p.dflt = py::object();
  }
  if (return_annotation) annotations["return"] = return_annotation;

  Func* f = PyObject_GC_New(Func, &FuncType);
  if (!f) throw py::error_already_set();
  f->vectorcall = func_vectorcall;
  f->info = info.release();
  f->globals = globals.inc_ref().ptr();
  f->builtins = builtins_for(globals.ptr());
  Py_XINCREF(f->builtins);
  f->dict = PyDict_New();
  // An empty list leaves defaults null, which __defaults__ reports as None.
  f->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
  f->code = nullptr;
  f->weaklist = nullptr;
  // Every field is set before this reference takes ownership, so a throw below deallocates a
  // complete object.
  py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(obj.ptr());
  if (!f->dict) throw py::error_already_set();

  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(qualname);
  d["__module__"] = py::str(module_name(globals));
  d["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
  d["__annotations__"] = annotations;
  // None, as no parameter here is keyword-only.
  d["__kwdefaults__"] = py::none();
  return obj;
}

py::object global(py::handle globals, const char* name) {
  return lookup(globals.ptr(), running_builtins(globals.ptr()), name);
}

py::object global(py::handle globals, py::handle name) {
  return lookup(globals.ptr(), running_builtins(globals.ptr()), name);
}

// Uses the builtins fixed when the function was made, not whichever are running.
py::object Call::global(const char* name) const { return lookup(globals_, builtins_, name); }

py::handle Call::arg(const char* name) const {
  // Linear scan over n_ bound parameters; for a method with (self, x), arg("x") returns args_[1].
  // The raise throws, so no return follows the loop.
  for (size_t i = 0; i < n_; ++i)
    if ((*params_)[i].name == name) return args_[i];
  raise(PyExc_SystemError, std::string("no parameter named ") + name);
}

const Body* function_body(py::handle f) {
  // Exact type only; the returned pointer lives inside the function's info and stays valid only
  // while the function object does.
  if (!f || Py_TYPE(f.ptr()) != &FuncType) return nullptr;
  return &reinterpret_cast<Func*>(f.ptr())->info->body;
}

}  // namespace ctl
