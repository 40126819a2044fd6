// The interpreter's semantics for the modules' C++: lookups, comparisons,
// arithmetic, printing, raising, clean-ups, waiting.
#include "detail.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace ctl {

using namespace detail;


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

std::string function_doc(std::initializer_list<const char*> lines) { return class_doc(lines); }

void raise() { throw py::error_already_set(); }

void raise(py::handle type, const std::string& msg) {
  PyErr_SetString(type.ptr(), msg.c_str());
  throw py::error_already_set();
}

void raise(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void raise_from_here(py::handle error) {
  // Restored rather than set: setting would make the error the script
  // handles its __context__.
  if (PyException_SetTraceback(error.ptr(), Py_None) < 0) raise();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))),
                Py_NewRef(error.ptr()), nullptr);
  throw py::error_already_set();
}

namespace detail {

Process& process() {
  // A C++ pointer, not a Python object: safe as a static.
  static Process* made = nullptr;
  if (made) return *made;
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* found = dict ? PyDict_GetItemString(dict, "control.core.process") : nullptr;
  if (found && PyCapsule_IsValid(found, kProcessCapsule)) {
    made = static_cast<Process*>(PyCapsule_GetPointer(found, kProcessCapsule));
    return *made;
  }
  made = new Process;
  if (dict && !found) {
    PyObject* capsule = PyCapsule_New(made, kProcessCapsule, nullptr);
    if (!capsule || PyDict_SetItemString(dict, "control.core.process", capsule) < 0) PyErr_Clear();
    Py_XDECREF(capsule);
  }
  return *made;
}

bool witnessing() {
  const Process& p = process();
  return p.witness_depth > 0 && PyThread_get_thread_ident() == p.witness_thread;
}

#if !defined(_WIN32)
static bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction
                                   : a.sa_handler == b.sa_handler;
}
#endif

// _signal's functions, looked up at each call as signal.py does.
static py::object signals() { return py::module_::import("_signal"); }

py::object get_handler(int signum, std::optional<py::error_already_set>& held) {
  for (int tries = 1;; ++tries) {
    try {
      return signals().attr("getsignal")(signum);
    } catch (py::error_already_set& e) {
      if (!held) held.emplace(e);
      if (tries >= kPutBackTries) throw *held;
    }
  }
}

bool same_handler(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  return PyLong_Check(a.ptr()) && PyLong_Check(b.ptr()) && eq(a, b);
}

bool set_handler(int signum, py::handle handler, bool keep_system,
                 std::optional<py::error_already_set>& held) {
#if !defined(_WIN32)
  struct sigaction before {};
  const bool known = keep_system && sigaction(signum, nullptr, &before) == 0;
#endif
  bool in_place = false;
  for (int tries = 0; tries < kPutBackTries && !in_place; ++tries) {
    try {
      signals().attr("signal")(signum, handler);
      in_place = true;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ValueError)) throw;  // not the main thread
      if (!held) held.emplace(e);
      in_place = same_handler(get_handler(signum, held), handler);
    }
  }
#if !defined(_WIN32)
  struct sigaction after {};
  if (known && sigaction(signum, nullptr, &after) == 0 && !same_disposition(before, after))
    sigaction(signum, &before, nullptr);
#endif
  return in_place;
}

void put_back(int signum, py::handle ours, py::handle old,
              std::optional<py::error_already_set>& held, bool keep_system) {
  if (same_handler(get_handler(signum, held), ours)) set_handler(signum, old, keep_system, held);
}

}  // namespace detail

namespace {

// Python's default_int_handler, counting each press it raises for: Python
// calls it at the next bytecode of the main thread, also inside a finaliser
// that then only prints the KeyboardInterrupt, so the count sees presses the
// script never does.
PyObject* count_and_interrupt(PyObject*, PyObject*) {
  ++process().sigint_count;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

// Never changed: the C API takes it by a pointer that is not const.
PyMethodDef counting_def = {
    "default_int_handler", count_and_interrupt, METH_VARARGS,
    "Raises KeyboardInterrupt, as Python's own handler for SIGINT does, and\n"
    "counts the press for the call of the package that drives the robot."};

// The process's one counting handler, whichever copy of the layer made it:
// `signal.signal(SIGINT, signal.getsignal(SIGINT))` then sets it again.
py::handle counting_handler(Process& p) {
  if (!p.counting_handler) {
    p.counting_handler = PyCFunction_NewEx(&counting_def, nullptr, nullptr);
    if (!p.counting_handler) raise();
  }
  return p.counting_handler;
}

py::object python_int_handler() { return signals().attr("default_int_handler"); }

// Whether SIGINT reaches Python's handlers at all: not a disposition a
// library set to the default or to ignore behind Python's back.
bool system_handles_sigint() {
#if !defined(_WIN32)
  struct sigaction now {};
  if (sigaction(SIGINT, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction != nullptr
                                     : now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
#else
  return true;
#endif
}

// Whether SIGINT's handler in Python raises KeyboardInterrupt for every
// press: Python's own default_int_handler, or ours.
bool raises_for_every_press(Process& p, std::optional<py::error_already_set>& held) {
  py::object now = get_handler(SIGINT, held);
  return now.is(python_int_handler()) || now.is(counting_handler(p));
}

// A child forked while a drive runs starts as Python starts one: Python's
// own SIGINT handler, SIGTERM and SIGHUP at their defaults, no drive and no
// count. Its copy of the drive's frames (a plain os.fork in car_contr goes
// on through them) then does nothing: their number of forks is not the
// child's.
PyObject* reset_in_child(PyObject*, PyObject*) {
  Process& p = process();
  if (p.witness_depth == 0 && p.drives == 0 && !p.standing_in && !p.end_handler) Py_RETURN_NONE;
  try {
    std::optional<py::error_already_set> held;
    if (p.standing_in) put_back(SIGINT, counting_handler(p), python_int_handler(), held, true);
    if (p.end_handler) {
      py::object dfl = signals().attr("SIG_DFL");
      for (int signum : {SIGTERM, SIGHUP}) put_back(signum, p.end_handler, dfl, held);
    }
    const unsigned long forks = p.forks + 1;
    const bool at_fork = p.at_fork;
    PyObject* counting = p.counting_handler;
    void* versions = p.dict_versions;
    p = Process();
    p.forks = forks;
    p.at_fork = at_fork;
    p.counting_handler = counting;
    p.dict_versions = versions;
    // A press that landed in the reset reaches the child's own code.
    if (held && held->matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef reset_def = {"control_reset_in_child", reset_in_child, METH_NOARGS,
                         "Leaves the parent's drive behind in a forked child."};

void reset_children(Process& p) {
  if (p.at_fork) return;
  py::module_ os = py::module_::import("os");
  if (!py::hasattr(os, "register_at_fork")) return;
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&reset_def, nullptr, nullptr));
  if (!fn) raise();
  os.attr("register_at_fork")(py::arg("after_in_child") = fn);
  p.at_fork = true;
}

}  // namespace

namespace detail {

bool python_handler_back(std::optional<py::error_already_set>& held) {
  const Process& p = process();
  return witnessing() && p.standing_in && get_handler(SIGINT, held).is(python_int_handler());
}

bool keep_counting(std::optional<py::error_already_set>& held) {
  if (!python_handler_back(held)) return false;
  set_handler(SIGINT, counting_handler(process()), true, held);
  return true;
}

}  // namespace detail

InterruptWitness::InterruptWitness() {
  Process& p = process();
  if (p.witness_depth > 0) {
    if (PyThread_get_thread_ident() == p.witness_thread) ++p.witness_depth;
    return;
  }
  // Python runs signal handlers in the main thread only.
  const unsigned long main = py::module_::import("threading")
                                 .attr("main_thread")()
                                 .attr("ident")
                                 .cast<unsigned long>();
  if (PyThread_get_thread_ident() != main) return;
  reset_children(p);
  // Ours stands in for Python's default handler; a handler of the script's
  // own, or an ignored SIGINT, is left alone. A Ctrl-C that lands now is
  // raised here, with the handler as it was and nothing taken.
  std::optional<py::error_already_set> held;
  py::object before = get_handler(SIGINT, held);
  if (!held && before.is(python_int_handler()) && system_handles_sigint())
    p.standing_in = set_handler(SIGINT, counting_handler(p), true, held);
  if (held) {
    if (p.standing_in) put_back(SIGINT, counting_handler(p), before, held, true);
    p.standing_in = false;
    throw *held;
  }
  p.witness_thread = PyThread_get_thread_ident();
  p.witness_depth = 1;
  p.sigint_seen = p.sigint_count;
}

InterruptWitness::~InterruptWitness() {
  Process& p = process();
  if (witnessing()) --p.witness_depth;
}

void InterruptWitness::finish() {
  Process& p = process();
  if (!witnessing() || p.witness_depth != 1 || !p.standing_in) return;
  p.standing_in = false;
  // A handler the script set meanwhile stays; a Ctrl-C that lands now is
  // raised once the handler is back.
  std::optional<py::error_already_set> held;
  put_back(SIGINT, counting_handler(p), python_int_handler(), held, true);
  if (held) throw *held;
}

bool InterruptWitness::lost() const {
  if (!witnessing()) return false;
  Process& p = process();
  if (p.sigint_count == p.sigint_seen) return false;
  std::optional<py::error_already_set> held;
  const bool raises = raises_for_every_press(p, held);
  if (held) throw *held;
  return raises;
}

bool InterruptWitness::replaced() const {
  std::optional<py::error_already_set> held;
  const bool back = python_handler_back(held);
  if (held) throw *held;
  return back;
}

void check_signals() {
  if (!witnessing()) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return;
  }
  Process& p = process();
  // A press counted by the handler that raised here is carried by its error.
  // (From 3.12 on the check may run the garbage collector first: a press
  // whose handler runs in one of its finalisers is counted, not raised.)
  if (PyErr_CheckSignals() != 0) {
    p.sigint_seen = p.sigint_count;
    throw py::error_already_set();
  }
  std::optional<py::error_already_set> held;
  keep_counting(held);
  if (held) {
    p.sigint_seen = p.sigint_count;
    throw *held;
  }
  if (p.sigint_count == p.sigint_seen) return;
  p.sigint_seen = p.sigint_count;
  const bool raises = raises_for_every_press(p, held);
  if (held) throw *held;
  if (raises) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
}

// Whether `start` or one of the errors it was raised in the handling of
// (its __context__, theirs, ...) is one `found` accepts. A loop a script
// made by hand ends the walk.
template <typename Found>
static bool in_context_chain_where(PyObject* start, Found found) {
  PyObject* slow = start;
  bool step_slow = false;
  for (PyObject* e = start; e;) {
    if (found(e)) return true;
    PyObject* next = PyException_GetContext(e);
    Py_XDECREF(next);  // the chain holds it
    e = next;
    if (step_slow) {
      next = PyException_GetContext(slow);
      Py_XDECREF(next);
      slow = next;
    }
    step_slow = !step_slow;
    if (e && e == slow) return false;
  }
  return false;
}

static bool in_context_chain(PyObject* start, PyObject* target) {
  return in_context_chain_where(start, [&](PyObject* e) { return e == target; });
}

static bool interrupt_in_chain(PyObject* start) {
  return in_context_chain_where(
      start, [](PyObject* e) { return PyErr_GivenExceptionMatches(e, PyExc_KeyboardInterrupt); });
}

bool InterruptWitness::carried_by(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    if (!interrupt_in_chain(e.value().ptr())) return false;
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
  if (witnessing()) process().sigint_seen = process().sigint_count;
  return true;
}

// As the interpreter links an error raised while another is handled:
// `raised`'s __context__ becomes `handled`, never into a loop.
static void link_context(py::error_already_set& raised, py::error_already_set& handled) {
  if (!in_context_chain(handled.value().ptr(), raised.value().ptr()))
    PyException_SetContext(raised.value().ptr(), handled.value().inc_ref().ptr());
}

bool interrupt_goes_on(py::error_already_set& own, const std::exception_ptr& handled) {
  if (!own.matches(PyExc_KeyboardInterrupt)) return false;
  if (!handled) return true;
  try {
    std::rethrow_exception(handled);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) return false;  // the same Ctrl-C, or a second one
    // Linked already when the interrupt was held through another error of
    // the clean-up (retry_on_interrupt): that error stays between them.
    if (!in_context_chain(own.value().ptr(), e.value().ptr())) link_context(own, e);
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
  }
  return true;
}

void interrupt_after(py::error_already_set& interrupt, py::error_already_set& other,
                     const std::exception_ptr& handled) {
  if (handled) {
    try {
      std::rethrow_exception(handled);
    } catch (py::error_already_set& e) {
      link_context(other, e);
    } catch (forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  link_context(interrupt, other);
  throw interrupt;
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
    if (!eq(key, -1)) return key;
    // The library returns at once when it has no window to wait on: so do we.
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0);
    if (waited.count() * 2 < step * 1000) return key;
    if (ms > 0 && (left -= step) <= 0) return key;
  }
}

void sleep(const Call& c, py::handle seconds) {
  // Only what a Python caller would meet here: a press the drive counted
  // but lost is left to the drive's own checks, which a script cannot swallow.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  c.global("time", "sleep")(seconds);
}
void sleep(const Call& c, double seconds) { sleep(c, py::float_(seconds)); }

py::object cv_text(py::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    PyObject* b = PyUnicode_AsUTF8String(v.ptr());
    if (!b) throw py::error_already_set();
    Py_DECREF(b);
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace ctl
