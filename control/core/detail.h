#pragma once
// What the layer's own sources share and the modules do not see.

#include "ctl.h"

#include <atomic>
#include <chrono>
#include <optional>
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

// What belongs to the process, not to a module. Every module links its own
// copy of the layer, so this lives once, in the interpreter's state dict,
// made by the first module that asks: a call of one module that drives
// inside another's (the patrol runs the line follower) counts the same
// presses and signals and sees the same stop going out. Plain C++ data and
// references never let go, changed under the interpreter lock; never freed,
// as a signal may come until the process ends.
struct Process {
  // InterruptWitness (python.cpp): SIGINTs counted where Python runs its
  // handler, while a drive runs in the main thread.
  std::atomic<unsigned long> sigint_count{0};
  unsigned long sigint_seen = 0;
  int witness_depth = 0;
  unsigned long witness_thread = 0;
  PyObject* counting_handler = nullptr;  // made once, by the first copy that asks
  PyObject* int_handler_before = nullptr;  // Python's own, while ours stands in for it
  // A call that drives the robot (driving.cpp), main thread only.
  int drives = 0;                   // while_driving calls under way
  unsigned long sigint_at_start = 0;  // sigint_count when the outermost began
  int end_signals = 0;              // SIGTERM and SIGHUP taken since
  int first_end = 0;                // the first of them, which ends the process
  bool ending = false;              // the drive is over: the stop goes out, or went out
  int quiet_depth = 0;              // stops going out now
  bool stop_clock = false;          // a stop went out and did not get through
  std::chrono::steady_clock::time_point stop_since;
  // dict_version (internals.cpp), from 3.12 on.
  void* dict_versions = nullptr;
};

// signal.signal(signum, handler); with keep_system, the system's disposition
// is put back as it was (a library's own C handler in front of Python's
// stays), as only Python's handler was meant to change.
void set_handler(py::handle signal, int signum, py::handle handler, bool keep_system);
// Puts `old` back as the handler of `signum` if `ours` is still there.
// signal.signal checks for signals before it sets the handler, so a Ctrl-C
// pending then leaves the handler unchanged: held in `held` (the first
// such error), and tried again, kPutBackTries times in all.
constexpr int kPutBackTries = 3;
void put_back(py::handle signal, int signum, py::handle ours, py::handle old,
              std::optional<py::error_already_set>& held, bool keep_system = false);

// The process's one Process (the interpreter lock held).
Process& process();

// Whether this thread is the main one, inside a drive (InterruptWitness).
bool witnessing();

// A function that is gone leaves the table of directly constructed classes
// (internals.cpp).
void forget_direct_init(PyObject* init);

}  // namespace detail
}  // namespace ctl
