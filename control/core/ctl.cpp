#include "ctl.h"

#include <pybind11/eval.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

// The forced unwind below exists with glibc and libstdc++ only, and there
// the personality routine can be wrapped; ARM's EHABI has another
// personality interface and keeps the plain one.
#if defined(__GLIBC__) && defined(__GLIBCXX__) && defined(__GNUC__) && (!defined(__arm__) || defined(__aarch64__))
#define CTL_WRAP_PERSONALITY 1
#include <dlfcn.h>
#include <unwind.h>
#endif
#if defined(__GLIBC__)
#include <pthread.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// A daemon thread still inside a package call when the interpreter exits is
// ended by glibc's forced unwind from the GIL wait, without the GIL. A
// Python function's C frames have nothing to clean up then; ours would run
// destructors that drop references (and free objects) beside the main
// thread's finalisation, which crashes now and then. So every C++ frame of
// this library gets this personality: while the interpreter is finalising,
// a forced unwind passes our frames the way it passes the interpreter's.
// Without glibc's forced unwind there is nothing to wrap.
#if defined(CTL_WRAP_PERSONALITY)
extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* ue,
    _Unwind_Context* ctx) {
  using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                              _Unwind_Exception*, _Unwind_Context*);
  // A C function pointer: safe as a static.
  static const Personality real =
      reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
  if ((actions & _UA_FORCE_UNWIND) && ctl::finalizing()) return _URC_CONTINUE_UNWIND;
  if (!real) return _URC_FATAL_PHASE1_ERROR;
  return real(version, actions, cls, ue, ctx);
}
#endif

namespace ctl {

namespace {

struct FuncInfo {
  std::string name;
  std::string qualname;
  std::vector<Param> params;   // "self" first for methods
  std::vector<py::object> names;  // the parameter names as interned str
  size_t posonly = 0;          // leading positional-only parameters
  bool str_checked = false;    // some parameter is
  Body body;
};

// The function object: binds like a def, calls a C++ body, binds to an
// instance like a Python function (so it can sit in a class dict).
struct Func {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FuncInfo* info;
  PyObject* globals;
  PyObject* builtins;  // fixed when made, as a def's
  PyObject* dict;
  PyObject* defaults;  // tuple or null, as __defaults__
  PyObject* code;      // __code__, made when first asked for
  PyObject* weaklist;
};

// The globals and builtins of the package function running on this thread
// (borrowed; the running function holds them), or of the module body being
// run.
thread_local PyObject* current_globals = nullptr;
thread_local PyObject* current_builtins = nullptr;

struct GlobalsScope {
  PyObject* saved_globals;
  PyObject* saved_builtins;
  GlobalsScope(PyObject* g, PyObject* b) : saved_globals(current_globals), saved_builtins(current_builtins) {
    current_globals = g;
    current_builtins = b;
  }
  ~GlobalsScope() {
    current_globals = saved_globals;
    current_builtins = saved_builtins;
  }
  GlobalsScope(const GlobalsScope&) = delete;
  GlobalsScope& operator=(const GlobalsScope&) = delete;
};

// The builtins that code running in `globals` uses, as the interpreter
// finds them for a def: the globals' __builtins__ (a module's dict, or a
// dict); without one, those of the module code running now, else of the
// interpreter's running frame (at import: the import system's, the real ones).
// Borrowed.
PyObject* builtins_for(PyObject* globals) {
  PyObject* b = PyDict_GetItemString(globals, "__builtins__");
  if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
  if (b && PyDict_Check(b)) return b;
  if (globals == current_globals && current_builtins) return current_builtins;
  return PyEval_GetBuiltins();
}

// The builtins of the code running in `globals` now (borrowed).
PyObject* running_builtins(PyObject* globals) {
  return globals == current_globals && current_builtins ? current_builtins : builtins_for(globals);
}

// globals, then builtins (either may be null), else NameError.
py::object lookup(PyObject* globals, PyObject* builtins, py::handle name) {
  PyObject* v = globals ? PyDict_GetItemWithError(globals, name.ptr()) : nullptr;
  if (!v && !PyErr_Occurred() && builtins) v = PyDict_GetItemWithError(builtins, name.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw py::error_already_set();
}

py::object lookup(PyObject* globals, PyObject* builtins, const char* name) {
  PyObject* v = globals ? PyDict_GetItemString(globals, name) : nullptr;
  if (!v && builtins) v = PyDict_GetItemString(builtins, name);
  if (v) return py::reinterpret_borrow<py::object>(v);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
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
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(other, "unknown C++ exception");
  }
}

// The lowest usable address of this thread's stack, found once per thread;
// null where the platform does not tell (the recursion limit alone then
// guards the stack).
const char* stack_floor() {
  thread_local const char* floor = nullptr;
  thread_local bool known = false;
  if (!known) {
    known = true;
    const char* low = nullptr;
    size_t size = 0;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char*>(addr);
      pthread_attr_destroy(&attr);
    }
#elif defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = reinterpret_cast<const char*>(lo);
    size = static_cast<size_t>(hi - lo);
#endif
    if (low) {
      // Keep a quarter of a small stack, 256 KiB of a normal one, for the
      // libraries (OpenCV, GUI toolkits) that a body calls into.
      size_t reserve = size / 4 < (256u << 10) ? size / 4 : (256u << 10);
      floor = low + reserve;
    }
  }
  return floor;
}

// Measured at the frame's own address. A local's address would do only
// while locals live on the stack: AddressSanitizer's use-after-return
// detection moves them to a "fake stack" on the heap, far below the floor.
bool stack_short() {
  const char* floor = stack_floor();
  if (!floor) return false;
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<const char*>(__builtin_frame_address(0)) < floor;
#elif defined(_MSC_VER)
  return static_cast<const char*>(_AddressOfReturnAddress()) < floor;
#else
  char here;
  return &here < floor;
#endif
}

// The current __qualname__, as the interpreter names a function in its
// argument errors (new reference).
PyObject* qualname_of(Func* f) {
  PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
  if (q && PyUnicode_Check(q)) {
    Py_INCREF(q);
    return q;
  }
  return PyUnicode_FromString(f->info->qualname.c_str());
}

// The argument errors below are the interpreter's own, in its words and in
// the order it finds them.

void too_many_positional(Func* f, size_t np, Py_ssize_t ndefaults, size_t given) {
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return;
  if (ndefaults)
    PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                 q.ptr(), static_cast<Py_ssize_t>(np) - ndefaults, static_cast<Py_ssize_t>(np),
                 static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
  else
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", q.ptr(),
                 static_cast<Py_ssize_t>(np), np == 1 ? "" : "s", static_cast<Py_ssize_t>(given),
                 given == 1 ? "was" : "were");
}

void missing_positional(Func* f, const std::vector<PyObject*>& names) {
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return;
  try {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    const size_t n = names.size();
    py::object text = py::str("");
    for (size_t i = 0; i < n; ++i) {
      if (i) text = text + py::str(n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
      text = text + py::repr(names[i]);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", q.ptr(),
                 static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", text.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
  }
}

// A keyword naming a positional-only parameter: true (error set) when some do.
bool posonly_as_keyword(Func* f, PyObject* kwnames, bool* failed) {
  const FuncInfo& s = *f->info;
  py::list found;
  const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
  for (size_t k = 0; k < s.posonly; ++k) {
    for (Py_ssize_t j = 0; j < nk; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      int eq = key == s.names[k].ptr() ? 1 : PyObject_RichCompareBool(s.names[k].ptr(), key, Py_EQ);
      if (eq < 0) {
        *failed = true;
        return true;
      }
      if (eq) found.append(key);
    }
  }
  if (found.empty()) return false;
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return true;
  py::object joined = py::str(", ").attr("join")(found);
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               q.ptr(), joined.ptr());
  return true;
}

void keyword_error(Func* f, const char* format, PyObject* key) {
  PyObject* q = qualname_of(f);
  if (!q) return;
  PyErr_Format(PyExc_TypeError, format, q, key);
  Py_DECREF(q);
}

// A keyword no parameter has. From 3.13 on the interpreter names the nearest
// keyword parameter, by its own measure (the module its tracebacks use).
void unexpected_keyword(Func* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  const FuncInfo& s = *f->info;
  if (s.names.size() > s.posonly) {
    PyObject* hint = nullptr;
    if (PyObject* mod = PyImport_ImportModule("_suggestions")) {
      PyObject* names = PyList_New(0);
      for (size_t i = s.posonly; names && i < s.names.size(); ++i)
        if (PyList_Append(names, s.names[i].ptr()) < 0) Py_CLEAR(names);
      if (names) hint = PyObject_CallMethod(mod, "_generate_suggestions", "OO", names, key);
      Py_XDECREF(names);
      Py_DECREF(mod);
    }
    // As in the interpreter, a failed search only loses the hint.
    if (!hint) PyErr_Clear();
    if (hint && hint != Py_None) {
      PyObject* q = qualname_of(f);
      if (q) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     q, key, hint);
        Py_DECREF(q);
      }
      Py_DECREF(hint);
      return;
    }
    Py_XDECREF(hint);
  }
#endif
  keyword_error(f, "%U() got an unexpected keyword argument '%S'", key);
}

PyObject* call_body(Func* f, PyObject* const* bound, size_t np) {
  // Counted like a def's frame, and refused while the C stack is still
  // deep enough for the library calls a body makes, whatever the limit.
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on a def's frame counts against the recursion limit apart from
  // the C calls, and its error names no call; the C checks below still hold.
  PyThreadState* ts = PyThreadState_Get();
  if (ts->py_recursion_remaining-- <= 0) {
    ts->py_recursion_remaining++;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return nullptr;
  }
  struct PyFrameCount {
    PyThreadState* ts;
    ~PyFrameCount() { ts->py_recursion_remaining++; }
  } py_frame{ts};
#endif
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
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
    set_error_from_current(PyExc_RuntimeError);
  }
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* bind_and_call(Func* f, PyObject* const* args, size_t nargs, PyObject* kwnames,
                        PyObject* defaults) {
  const FuncInfo& s = *f->info;
  const size_t np = s.params.size();
  // Every parameter given by position and none checked: bound as they stand.
  if (!kwnames && nargs == np && !s.str_checked) return call_body(f, args, np);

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
      size_t idx = np;
      for (size_t i = s.posonly; i < np; ++i)
        if (s.names[i].ptr() == key) {
          idx = i;
          break;
        }
      for (size_t i = s.posonly; idx == np && i < np; ++i) {
        int eq = PyObject_RichCompareBool(key, s.names[i].ptr(), Py_EQ);
        if (eq < 0) return nullptr;
        if (eq) idx = i;
      }
      if (idx == np) {
        bool failed = false;
        if (s.posonly && posonly_as_keyword(f, kwnames, &failed)) return nullptr;
        if (failed) return nullptr;
        unexpected_keyword(f, key);
        return nullptr;
      }
      if (bound[idx]) {
        keyword_error(f, "%U() got multiple values for argument '%S'", key);
        return nullptr;
      }
      bound[idx] = args[nargs + k];
    }
  }

  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  if (nargs > np) {
    too_many_positional(f, np, ndefaults, nargs);
    return nullptr;
  }
  // The defaults belong to the last parameters, as many as there are.
  const Py_ssize_t first_default = static_cast<Py_ssize_t>(np) - ndefaults;
  std::vector<PyObject*> missing;
  for (size_t i = 0; i < np; ++i) {
    if (bound[i]) continue;
    if (static_cast<Py_ssize_t>(i) >= first_default)
      bound[i] = PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i) - first_default);
    else
      missing.push_back(s.names[i].ptr());
  }
  if (!missing.empty()) {
    missing_positional(f, missing);
    return nullptr;
  }

  for (size_t i = 0; i < np; ++i) {
    if (!s.params[i].str_checked) continue;
    PyObject* v = bound[i];
    if (v == Py_None || Py_IS_TYPE(v, &PyUnicode_Type)) continue;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 s.params[i].name.c_str(), "str", Py_TYPE(v)->tp_name);
    return nullptr;
  }
  return call_body(f, bound, np);
}

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
  auto* f = reinterpret_cast<Func*>(callable);
  // Held for the call: the body may assign __defaults__ anew.
  PyObject* defaults = f->defaults;
  Py_XINCREF(defaults);
  PyObject* r = bind_and_call(f, args, PyVectorcall_NARGS(nargsf), kwnames, defaults);
  Py_XDECREF(defaults);
  return r;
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
  Py_VISIT(f->builtins);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  return 0;
}

int func_clear(PyObject* self) {
  auto* f = reinterpret_cast<Func*>(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->code);
  return 0;
}

void forget_direct_init(PyObject* init);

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
  PyObject* d = f->defaults ? f->defaults : Py_None;
  Py_INCREF(d);
  return d;
}

int func_set_defaults(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<Func*>(self);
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
  if (!f->code) {
    try {
      const FuncInfo& s = *f->info;
      std::string src = "def " + s.name + "(";
      for (size_t i = 0; i < s.params.size(); ++i) {
        if (i) src += ", ";
        src += s.params[i].name;
        if (i + 1 == s.posonly) src += ", /";
      }
      src += "): pass\n";
      py::dict ns;
      py::exec(py::str(src), ns, ns);
      py::object code = ns[py::str(s.name)].attr("__code__");
      PyObject* file = PyDict_GetItemString(f->globals, "__file__");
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
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = func_traverse;
  t.tp_clear = func_clear;
  t.tp_methods = func_methods;
  t.tp_getset = func_getset;
  t.tp_descr_get = func_descr_get;
  t.tp_dictoffset = offsetof(Func, dict);
  t.tp_weaklistoffset = offsetof(Func, weaklist);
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
  // A method's "self" is positional-only when the parameters after it are.
  if (method && info->params.size() > 1 && info->params[1].positional_only)
    info->params[0].positional_only = true;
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
    PyObject* n = PyUnicode_InternFromString(p.name.c_str());
    if (!n) throw py::error_already_set();
    info->names.push_back(py::reinterpret_steal<py::object>(n));
  }
  info->body = std::move(body);

  py::dict annotations;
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
  f->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
  f->code = nullptr;
  f->weaklist = nullptr;
  py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(obj.ptr());
  if (!f->dict) throw py::error_already_set();

  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(name);
  d["__qualname__"] = py::str(qualname);
  d["__module__"] = py::str(module_name(globals));
  d["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
  d["__annotations__"] = annotations;
  d["__kwdefaults__"] = py::none();
  return obj;
}

py::object global(py::handle globals, const char* name) {
  return lookup(globals.ptr(), running_builtins(globals.ptr()), name);
}

py::object global(py::handle globals, py::handle name) {
  return lookup(globals.ptr(), running_builtins(globals.ptr()), name);
}

py::object Call::global(const char* name) const { return lookup(globals_, builtins_, name); }

py::handle Call::arg(const char* name) const {
  for (size_t i = 0; i < n_; ++i)
    if ((*params_)[i].name == name) return args_[i];
  raise(PyExc_SystemError, std::string("no parameter named ") + name);
}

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

// ---- modules -------------------------------------------------------------------

Module::Module(py::module_ m) : m_(m), globals_(m.attr("__dict__")) {}

namespace {

std::string package_of(py::handle globals) {
  std::string n = module_name(globals);
  auto dot = n.rfind('.');
  return dot == std::string::npos ? std::string() : n.substr(0, dot);
}

// Puts the SIGINT handler back when the import is over (only if the import
// left the watch in place: a handler the library set is its own business).
void unwatch(py::handle signal, py::handle watch, py::handle old) {
  for (int tries = 0; tries < 3; ++tries) {
    try {
      py::object sigint = signal.attr("SIGINT");
      if (signal.attr("getsignal")(sigint).is(watch)) signal.attr("signal")(sigint, old);
      return;
    } catch (py::error_already_set&) {
      // An interrupt that lands now was seen by the watch; try again.
    }
  }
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
  py::object signal = py::module_::import("signal");
  py::object old = signal.attr("getsignal")(signal.attr("SIGINT"));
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
  try {
    signal.attr("signal")(signal.attr("SIGINT"), watch);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: nothing to watch
    return importlib.attr("import_module")(key);
  }
  py::object mod;
  try {
    undo_on_error([&] { mod = importlib.attr("import_module")(key); },
                  [&] { unwatch(signal, watch, old); });
  } catch (py::error_already_set& e) {
    if (!*raised || e.matches(PyExc_KeyboardInterrupt)) throw;
    py::object ki = py::reinterpret_steal<py::object>(
        PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    if (!ki) throw py::error_already_set();
    PyException_SetContext(ki.ptr(), e.value().inc_ref().ptr());
    raise(ki);
  }
  unwatch(signal, watch, old);
  if (*raised) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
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
    if (!ctl::compare(missing, py::str(full), Py_EQ)) throw;
  }
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr.c_str(),
               name.c_str());
  throw py::error_already_set();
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
    PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
    throw py::error_already_set();
  }
  py::object mod = import_module(pkg + "." + name);
  if (!py::hasattr(mod, attr.c_str())) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s.%s'", attr.c_str(),
                 pkg.c_str(), name.c_str());
    throw py::error_already_set();
  }
  return mod.attr(attr.c_str());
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

PyObject* run_module_body(py::module_& m, void (*body)(py::module_&)) {
  try {
    PyObject* globals = PyModule_GetDict(m.ptr());
    GlobalsScope scope(globals, builtins_for(globals));
    body(m);
    return m.ptr();  // the reference that creating the module returned
  } catch (forced_unwind&) {
    throw;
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
    if (ctl::truthy(os.attr("path").attr("isdir")(c.arg("path")))) return py::none();
    ctl::print(c, py::str("未找到该文件夹。开始创建文件夹"));
    os.attr("makedirs")(c.arg("path"));
    return py::none();
  });
}

py::tuple centroid(const Call& c, py::handle contour) {
  py::object mom = c.global("cv2", "moments")(contour);
  py::object to_int = c.global("int");
  py::object m00 = mom["m00"];
  py::object cx = to_int(py::object(mom["m10"]) / m00);
  py::object cy = to_int(py::object(mom["m01"]) / m00);
  return py::make_tuple(cx, cy);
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

// The new reference a C API call returned, or the error it set.
static py::object owned(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object floordiv(py::handle a, py::handle b) { return owned(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return owned(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object power(py::handle a, py::handle b) { return owned(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object equals(py::handle a, py::handle b) { return owned(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

py::object builtin(const char* name) {
  // Inside a package function (or a module body), the name is looked up as
  // that module's code would: its globals first, so `module.len = ...` is obeyed.
  if (current_globals) return lookup(current_globals, current_builtins, name);
  return lookup(nullptr, PyEval_GetBuiltins(), name);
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
  PyObject* raw = PyObject_GetIter(value.ptr());
  if (!raw) {
    // The interpreter's words for `a, b = None`.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
        !PySequence_Check(value.ptr()))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::iterator it = py::reinterpret_steal<py::iterator>(raw);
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

py::object slice(py::handle start, py::handle stop) {
  return owned(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

py::list list_of(std::initializer_list<py::handle> values) {
  py::list l;
  for (py::handle v : values) l.append(v);
  return l;
}

std::string method_doc(std::initializer_list<const char*> lines) {
  std::string out = "\n";
  for (const char* l : lines) out += (*l ? std::string("        ") + l : std::string()) + "\n";
  return out + "        ";
}

std::string class_doc(std::initializer_list<const char*> lines) {
  std::string out = "\n";
  for (const char* l : lines) out += (*l ? std::string("    ") + l : std::string()) + "\n";
  return out + "    ";
}

void raise(py::handle type, const std::string& msg) {
  PyErr_SetString(type.ptr(), msg.c_str());
  throw py::error_already_set();
}

void raise(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void keep_interrupt(py::error_already_set& own, const std::exception_ptr& handled) {
  if (!own.matches(PyExc_KeyboardInterrupt)) return;
  if (handled) {
    try {
      std::rethrow_exception(handled);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) return;  // the same Ctrl-C, or a second one
    } catch (forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  // As if the key were pressed now: the interpreter raises it at its next
  // check (with the handler a script set, or none where SIGINT is ignored).
  PyErr_SetInterruptEx(SIGINT);
}

py::object wait_key(const Call& c, py::handle delay) {
  // What the library takes as a number of milliseconds; anything else goes
  // to it unchanged, to be refused in its own words.
  PyObject* d = delay.ptr();
  long long ms = 0;
  bool stepped = d == Py_None;
  const bool integral = (PyLong_Check(d) && !PyBool_Check(d)) ||
                        (PyIndex_Check(d) && std::strncmp(Py_TYPE(d)->tp_name, "numpy.", 6) == 0);
  if (integral) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(d));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    ms = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (ms == -1 && PyErr_Occurred()) throw py::error_already_set();
    stepped = !overflow && ms >= INT_MIN && ms <= INT_MAX;
  }
  if (!stepped) return c.global("cv2", "waitKey")(delay);

  using clock = std::chrono::steady_clock;
  const long long kStep = 50;
  long long left = ms;  // counted in the steps asked for
  for (;;) {
    const long long step = ms > 0 && left < kStep ? left : kStep;
    const auto t0 = clock::now();
    py::object key = c.global("cv2", "waitKey")(py::int_(step));
    check_signals();
    if (!compare(key, py::int_(-1), Py_EQ)) return key;
    // The library returns at once when it has no window to wait on: so do we.
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0);
    if (waited.count() * 2 < step * 1000) return key;
    if (ms > 0 && (left -= step) <= 0) return key;
  }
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

// ---- Interpreter internals -----------------------------------------------------

namespace ctl {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

py::object method_function(py::handle obj, py::handle name) {
  PyObject* m = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  // _PyObject_GetMethod left the headers in 3.13. Its steps for the usual
  // case (the generic lookup finds a method descriptor on the type and the
  // instance has no attribute of that name): getattr would only bind it.
  // Anything else takes getattr and looks at what it returns.
  PyTypeObject* tp = Py_TYPE(obj.ptr());
  if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name.ptr())) {
    PyObject* descr = _PyType_Lookup(tp, name.ptr());
    if (descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      py::object found = py::reinterpret_borrow<py::object>(descr);
      PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
      if (!dict || !*dict) return found;
      py::object held_dict = py::reinterpret_borrow<py::object>(*dict);
      if (PyDict_GetItemRef(held_dict.ptr(), name.ptr(), &m) < 0) throw py::error_already_set();
      if (!m) return found;
      // the instance's own attribute: what it is decides, below
    }
  }
  if (!m) m = PyObject_GetAttr(obj.ptr(), name.ptr());
  const bool unbound = false;
#else
  const bool unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &m) != 0;
#endif
  if (!m) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(m);
  if (unbound) return held;
  if (PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj.ptr())
    return py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(m));
  return py::object();
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {
// From 3.12 on the version tag is deprecated (and means something else
// after): a dict watcher, its public replacement, numbers the states of the
// dicts asked about instead. Plain C++ data; never freed, as callbacks come
// until the interpreter's last dict is gone.
//
// The numbers are kept by dict address in an open-addressed table: it is
// asked several times in each call of a module that keeps derived data, and
// told of every watched dict's end, so neither may cost an allocation or a
// division. Linear probing; a removal moves later entries of the run back,
// so a lookup ends at the first empty slot.
class Versions {
 public:
  uint64_t* find(PyObject* d) {
    if (used_ == 0) return nullptr;
    for (size_t i = home(d);; i = (i + 1) & mask_) {
      if (slots_[i].dict == d) return &slots_[i].version;
      if (!slots_[i].dict) return nullptr;
    }
  }
  void insert(PyObject* d, uint64_t version) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(d);
    while (slots_[i].dict) i = (i + 1) & mask_;
    slots_[i] = {d, version};
    ++used_;
  }
  void erase(PyObject* d) {
    if (used_ == 0) return;
    size_t i = home(d);
    while (slots_[i].dict != d) {
      if (!slots_[i].dict) return;
      i = (i + 1) & mask_;
    }
    // Close the gap: an entry further on moves into it unless its home lies
    // cyclically after the gap (then it is reachable as it stands).
    for (size_t j = (i + 1) & mask_; slots_[j].dict; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].dict);
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --used_;
  }

 private:
  struct Slot {
    PyObject* dict = nullptr;
    uint64_t version = 0;
  };
  size_t home(PyObject* d) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(d) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 64 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    shift_ = 64;
    for (size_t k = n; k > 1; k >>= 1) --shift_;
    used_ = 0;
    for (const Slot& s : old)
      if (s.dict) insert(s.dict, s.version);
  }
  std::vector<Slot> slots_;
  size_t used_ = 0, mask_ = 0;
  unsigned shift_ = 64;
};

struct Watched {
  int id = -1;  // the watcher; -2: none to be had
  uint64_t last = 0;
  Versions versions;
};
Watched* watched = nullptr;

int on_dict_event(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) {
  if (event == PyDict_EVENT_DEALLOCATED) {
    watched->versions.erase(d);
  } else if (uint64_t* v = watched->versions.find(d)) {
    *v = ++watched->last;  // called before the change: the number is the next state's
  }
  return 0;
}
}  // namespace
#endif

uint64_t dict_version(py::handle d) {
  if (!PyDict_Check(d.ptr())) return 0;
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(d.ptr())->ma_version_tag;
#else
  if (!watched) {
    watched = new Watched;
    watched->id = PyDict_AddWatcher(on_dict_event);
    if (watched->id < 0) {
      PyErr_Clear();
      watched->id = -2;
    }
  }
  if (watched->id < 0) return 0;
  if (const uint64_t* v = watched->versions.find(d.ptr())) return *v;
  if (PyDict_Watch(watched->id, d.ptr()) < 0) {
    PyErr_Clear();
    return 0;
  }
  const uint64_t v = ++watched->last;
  watched->versions.insert(d.ptr(), v);
  return v;
#endif
}

bool is_builtin_function(py::handle f, const char* name) {
  if (!PyCFunction_Check(f.ptr())) return false;
  auto* cf = reinterpret_cast<PyCFunctionObject*>(f.ptr());
  if (std::strcmp(cf->m_ml->ml_name, name) != 0 || !cf->m_self || !PyModule_Check(cf->m_self)) return false;
  PyObject* builtins = current_builtins ? current_builtins : PyEval_GetBuiltins();
  return PyModule_GetDict(cf->m_self) == builtins;
}

PyObject* code_name(py::handle function) {
  if (!PyFunction_Check(function.ptr())) return nullptr;
  return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()))->co_name;
}

namespace {
// The classes whose calls go straight to their __init__: the class, its
// version tag when its __init__ was found to be that function (any change
// of the class or a base gives it another tag), the function (held by the
// class while the tag stands). Plain C++ data about borrowed pointers that
// are used only while the tag matches.
struct Direct {
  PyTypeObject* type;
  unsigned int tag;
  PyObject* init;
};
std::vector<Direct>* directs = nullptr;

// A function that is gone takes the entries that name it as __init__ along:
// their classes are gone too (or, if one lives on, it is called through
// type.__call__). So the table holds the classes alive, not all ever made.
void forget_direct_init(PyObject* init) {
  if (!directs) return;
  for (size_t i = directs->size(); i-- > 0;)
    if ((*directs)[i].init == init) {
      (*directs)[i] = directs->back();
      directs->pop_back();
    }
}

// The class's __init__ when a call may go straight to it, else null.
PyObject* direct_init(PyTypeObject* tp) {
  Direct* d = nullptr;
  for (Direct& x : *directs)
    if (x.type == tp) d = &x;
  if (!d) return nullptr;
  if (d->tag && d->tag == tp->tp_version_tag) return d->init;
  d->tag = 0;
  if (Py_TYPE(tp) != &PyType_Type || tp->tp_new != PyBaseObject_Type.tp_new ||
      tp->tp_alloc != PyType_GenericAlloc || PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT))
    return nullptr;
  PyObject* name = PyUnicode_InternFromString("__init__");
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* init = _PyType_Lookup(tp, name);  // sets the tag where it can
  Py_DECREF(name);
  if (!init || Py_TYPE(init) != &FuncType) return nullptr;
  d->init = init;
  d->tag = tp->tp_version_tag;
  return d->tag ? init : nullptr;
}

// type.__call__(cls, *args, **kwargs), as the interpreter calls it.
PyObject* call_type(PyObject* cls, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  py::object tuple = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), args[i]);
  }
  py::object kwargs;
  if (nk) {
    kwargs = py::reinterpret_steal<py::object>(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
  }
  return PyType_Type.tp_call(cls, tuple.ptr(), kwargs.ptr());
}

PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const size_t nk = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  PyObject* init = nargs + nk < 8 ? direct_init(tp) : nullptr;
  if (!init) return call_type(cls, args, nargs, kwnames);
  // object.__new__(cls), then __init__(obj, *args, **kwargs), as
  // type.__call__ does; __new__ itself, as some versions lay out the
  // instance's attributes there rather than in tp_alloc.
  py::object held_init = py::reinterpret_borrow<py::object>(init);
  PyObject* no_args = PyTuple_New(0);
  if (!no_args) return nullptr;
  PyObject* obj = tp->tp_new(tp, no_args, nullptr);
  Py_DECREF(no_args);
  if (!obj) return nullptr;
  PyObject* stack[8];
  stack[0] = obj;
  for (size_t i = 0; i < nargs + nk; ++i) stack[i + 1] = args[i];
  PyObject* r = func_vectorcall(init, stack, nargs + 1, kwnames);
  if (!r) {
    Py_DECREF(obj);
    return nullptr;
  }
  if (r != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    Py_DECREF(obj);
    return nullptr;
  }
  Py_DECREF(r);
  return obj;
}
}  // namespace

void direct_construction(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return;
  auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (tp->tp_vectorcall) return;
  if (!directs) directs = new std::vector<Direct>;
  // A class made again (a reload) at the address of one gone takes its entry.
  Direct* d = nullptr;
  for (Direct& x : *directs)
    if (x.type == tp) d = &x;
  if (!d) {
    directs->push_back({tp, 0, nullptr});
    d = &directs->back();
  }
  d->tag = 0;
  if (direct_init(tp))
    tp->tp_vectorcall = class_vectorcall;
  else
    *d = directs->back(), directs->pop_back();  // a class called as any other
}

}  // namespace ctl
