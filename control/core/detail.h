#pragma once
// What the layer's own sources share and the modules do not see.

#include "ctl.h"

#include <string>
#include <vector>

namespace ctl {
namespace detail {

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
extern thread_local PyObject* current_globals;
extern thread_local PyObject* current_builtins;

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
// interpreter's running frame (at import: the import system's, the real
// ones). Borrowed.
PyObject* builtins_for(PyObject* globals);
// The builtins of the code running in `globals` now (borrowed).
PyObject* running_builtins(PyObject* globals);
// globals, then builtins (either may be null), else NameError.
py::object lookup(PyObject* globals, PyObject* builtins, py::handle name);
py::object lookup(PyObject* globals, PyObject* builtins, const char* name);

// Inside a catch: sets the Python error for the C++ exception being handled;
// one that carries no Python error becomes `other`.
void set_error_from_current(PyObject* other);

// Whether the thread's C stack is too short for another call (platform.cpp).
bool stack_short();

// The function type (binding.cpp) and its argument binder (binder.cpp).
extern PyTypeObject FuncType;
PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* bind_and_call(Func* f, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject* defaults);
PyObject* call_body(Func* f, PyObject* const* bound, size_t np);
// The current __qualname__, as the interpreter names a function in its
// argument errors (new reference).
PyObject* qualname_of(Func* f);
std::string module_name(py::handle globals);

// A function that is gone leaves the table of directly constructed classes
// (internals.cpp).
void forget_direct_init(PyObject* init);

}  // namespace detail
}  // namespace ctl
