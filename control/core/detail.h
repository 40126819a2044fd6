#pragma once
// What the layer's own sources share and the modules do not see.

#include "ctl.h"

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
// presses and signals and sees the same stop going out. Plain C++ data,
// changed under the interpreter lock; never freed, as a signal may come
// until the process ends. The capsule that holds it is named by the layout
// below: change kProcessCapsule with any change of the fields, so that two
// builds that meet in one process never read each other's.
constexpr char kProcessCapsule[] = "control.core.Process/3";
struct Process {
  // InterruptWitness (python.cpp): SIGINTs counted where Python runs its
  // handler, while a drive runs in the main thread.
  unsigned long sigint_count = 0;
  unsigned long sigint_seen = 0;
  int witness_depth = 0;
  unsigned long witness_thread = 0;
  PyObject* counting_handler = nullptr;  // made once, by the first copy that asks; never let go
  bool standing_in = false;              // ours stands in for Python's own default_int_handler
  bool at_fork = false;                  // the child's reset is registered (os.register_at_fork)
  // Children forked in a drive, in this process's line: what a drive of the
  // parent left on the child's stack does nothing there.
  unsigned long forks = 0;
  // A call that drives the robot (driving.cpp), main thread only.
  int drives = 0;                   // while_driving calls under way
  unsigned long sigint_at_start = 0;  // sigint_count when the outermost began
  int end_signals = 0;              // SIGTERM and SIGHUP taken since
  int first_end = 0;                // the first of them, which ends the process
  PyObject* end_handler = nullptr;  // the handler that took them (borrowed: its EndSignals holds it)
  bool ending = false;              // the drive is over: the stop goes out, or went out
  int quiet_depth = 0;              // stops going out now
  bool stop_clock = false;          // a stop went out and did not get through
  std::chrono::steady_clock::time_point stop_since;
  // dict_version (internals.cpp), from 3.12 on.
  void* dict_versions = nullptr;
};

// Signal dispositions, read and set as Python sees them, whole against a
// press that lands in the call. signal.signal and getsignal are Python code
// around _signal's: a press pending there runs its handler before the set
// (nothing changed) or after it (the new handler in place, and the call
// raises all the same). So what is in place is read again after an error,
// and the first such error is held in `held`, for the caller to raise once
// the dispositions are as meant.
//
// The handler of `signum` now: an int for SIG_DFL and SIG_IGN, None for one
// not set from Python.
py::object get_handler(int signum, std::optional<py::error_already_set>& held);
// Whether a and b are the same handler (SIG_DFL and SIG_IGN by value).
bool same_handler(py::handle a, py::handle b);
// Sets `handler` for signum; whether it is in place after (a ValueError,
// outside the main thread, is thrown). With keep_system, the system's
// disposition is put back as it was (a library's own C handler in front of
// Python's stays), as only Python's handler was meant to change.
bool set_handler(int signum, py::handle handler, bool keep_system,
                 std::optional<py::error_already_set>& held);
// Puts `old` back as the handler of `signum` if `ours` is still there.
void put_back(int signum, py::handle ours, py::handle old,
              std::optional<py::error_already_set>& held, bool keep_system = false);
// Tries of one read or set in the steps above, each after a press that
// landed in the one before.
constexpr int kPutBackTries = 3;

// The process's one Process (the interpreter lock held).
Process& process();

// Whether this thread is the main one, inside a drive (InterruptWitness).
bool witnessing();
// Whether Python's own SIGINT handler was set again (the script's
// signal.signal, asyncio's remove_signal_handler) while the witness's
// stands in for it: a press since then may have gone uncounted.
bool python_handler_back(std::optional<py::error_already_set>& held);
// Puts the witness's handler back in that case; whether it had to.
bool keep_counting(std::optional<py::error_already_set>& held);

// A function that is gone leaves the table of directly constructed classes
// (internals.cpp).
void forget_direct_init(PyObject* init);

}  // namespace detail
}  // namespace ctl
