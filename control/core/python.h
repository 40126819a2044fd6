#pragma once
// Computing, printing, raising and cleaning up with the interpreter's
// semantics.

#include "binding.h"
#include "platform.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ctl {


// The name in `globals`, else among the builtins of the code running in them
// (a module function's: its module's, whoever calls), else NameError.
py::object global(py::handle globals, const char* name);

// print(...) as the module would call it: one value as itself, several as one
// tuple, so print(a, b) writes "('a', 1)".
void print(const Call& c, py::handle value);
void print(const Call& c, std::initializer_list<py::handle> values);

bool truthy(py::handle v);
// `a OP b` (Py_EQ, Py_NE, Py_LT, ...) exactly as the interpreter evaluates it,
// then its truth value; unlike pybind11's equal/not_equal there is no
// identity shortcut, so a NaN differs from itself.
bool compare(py::handle a, py::handle b, int op);
// `a == b` as a condition, the comparison the modules make most; a whole
// number on the right is compared as a Python int.
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool eq(py::handle a, long b) { return compare(a, py::int_(b), Py_EQ); }
py::object floordiv(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
// `a ** b`.
py::object power(py::handle a, py::handle b);
// `a == b` as the interpreter's result object (a NumPy array compares
// element-wise), where compare() would reduce it to a truth value.
py::object equals(py::handle a, py::handle b);
// A builtin by name (int, round, len, ...), looked up as the module's code
// would: inside a package function or a module body, that module's globals
// first, so a script binding `module.len` is obeyed; then the builtins.
py::object builtin(const char* name);
template <typename... A>
py::object call_builtin(const char* name, A&&... a) {
  return builtin(name)(std::forward<A>(a)...);
}
// len() as a Python int of any size (through builtin("len")).
py::object len(py::handle v);
// `item in container`.
bool contains(py::handle container, py::handle item);
// `a, b, ... = value`: exactly n items, with the interpreter's ValueError.
std::vector<py::object> unpack(py::handle value, size_t n);
// `start:stop` as a subscript takes it; a null handle is a bound left out,
// so slice({}, {}) is `[:]`.
py::object slice(py::handle start, py::handle stop);
// `[a, b, ...]`.
py::list list_of(std::initializer_list<py::handle> values);

// A method docstring in the modules' layout: each line indented by eight
// blanks, opening with a newline and closing with a newline and eight blanks.
// An empty line stays empty, as in the source a docstring comes from.
std::string method_doc(std::initializer_list<const char*> lines);
// A class docstring in the modules' layout: each line indented by four
// blanks (an empty line stays empty), opening with a newline and closing
// with a newline and four blanks.
std::string class_doc(std::initializer_list<const char*> lines);
// A module function's docstring: laid out as a class's (four blanks), as the
// body of a top-level def is indented.
std::string function_doc(std::initializer_list<const char*> lines);

// Passes on the error that a C API call has just set (it returned null or
// -1), as it is: a bare `raise`.
[[noreturn]] void raise();
// Raises `type(msg)`: sets the error and throws it.
[[noreturn]] void raise(py::handle type, const std::string& msg);
// Raises the exception object `error` as it is: one made with more than a
// message (an OSError's errno and file name, a library's keyword arguments).
[[noreturn]] void raise(py::handle error);
// Passes on the exception object `error`, caught from a library, with its
// chain as it is but without the frames it went through, whose locals may
// hold what must not be shown (a URL with its key): its traceback starts
// again at the call.
[[noreturn]] void raise_from_here(py::handle error);

// Raises KeyboardInterrupt (or another signal error) if one is pending.
// While an InterruptWitness lives, also for a Ctrl-C whose KeyboardInterrupt
// the interpreter lost on its way.
void check_signals();

// Counts Ctrl-C presses for the time a call drives the robot (main thread
// only; nested ones share the count). Python runs its SIGINT handler at the
// next bytecode of the main thread, and when that is inside a finaliser the
// garbage collector runs (a __del__, a generator's close), the
// KeyboardInterrupt is only printed as "Exception ignored in". So while the
// call drives, a handler of the layer's stands in for Python's own
// default_int_handler: it raises KeyboardInterrupt as that one does and
// counts the press, and check_signals() raises a press no KeyboardInterrupt
// carried out. A signal.signal that sets it again (the script's, an import's
// interrupt watch, which wraps it) keeps it; Python's own set again is
// replaced by it at the next check (a stop going out, or the drive's end,
// sends the stop once more if it finds Python's own back); a handler of the
// script's own, or an ignored SIGINT, is obeyed and counts nothing. A child
// forked meanwhile starts without any of it.
class InterruptWitness {
 public:
  InterruptWitness();
  ~InterruptWitness();
  InterruptWitness(const InterruptWitness&) = delete;
  InterruptWitness& operator=(const InterruptWitness&) = delete;
  // Whether `error`, the error a drive ends with, is a KeyboardInterrupt or
  // was raised in the handling of one (its __context__ chain): then every
  // SIGINT so far is accounted for, and none is raised again.
  bool carried_by(const std::exception_ptr& error);
  // Whether a SIGINT was counted that no KeyboardInterrupt has carried out to
  // the layer (lost in a finaliser, or swallowed by the script's own code):
  // check_signals() raises it next.
  bool lost() const;
  // Whether Python's own handler was set again since the layer last looked
  // (check_signals puts ours back): a press in between went uncounted, and
  // one the script's code swallowed may have kept a stop from going out.
  bool replaced() const;
  // The outermost one puts Python's handler back, unless the script set one
  // of its own meanwhile; a Ctrl-C that lands then is raised once it is back.
  // Runs on every way out (while_driving's finally).
  void finish();
};

// Used by cleanup(): whether the clean-up's own error `own` goes on in place
// of the error handled. A KeyboardInterrupt does, with that error as its
// __context__, unless the error handled is a KeyboardInterrupt itself.
bool interrupt_goes_on(py::error_already_set& own, const std::exception_ptr& handled);

// A clean-up on the way out of an error (inside a catch block): closing,
// releasing, stopping, removing a temporary file. The error being handled
// wins: an error of the clean-up's own is dropped. A Ctrl-C that arrived in
// the clean-up is not lost: it goes on from here in place of the error
// handled, with that error as its __context__, as a KeyboardInterrupt raised
// in an except block's clean-up does in Python (unless the error handled is
// a Ctrl-C itself). Made pending again instead, it would reach the script at
// its next check, which Python 3.11 may take outside the script's own try.
template <typename F>
void cleanup(F&& step) {
  const std::exception_ptr handled = std::current_exception();
  try {
    step();
  } catch (py::error_already_set& e) {
    if (interrupt_goes_on(e, handled)) throw;
  } catch (std::exception&) {
  }
}

// A step worth trying but not worth an error, on a way out that handles no
// error (a flag put back, a spare copy let go, a stream closed before the
// call raises its own error): an error of the step's own is dropped. What
// is no error of the step (a Ctrl-C, an exit) goes on, as from any step.
template <typename F>
void best_effort(F&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (std::exception&) {
  }
}

// Runs `body`; when anything leaves it, `undo` runs through cleanup() and
// the error goes on. For a step taken back on every way out but the good
// one. glibc's forced unwind of a thread passes untouched.
template <typename Body, typename Undo>
void undo_on_error(Body&& body, Undo&& undo) {
  try {
    body();
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    cleanup(undo);
    throw;
  }
}

// Runs `body`; when the script is being stopped inside it (a Ctrl-C, or the
// SystemExit of a SIGTERM or SIGHUP), `undo` runs through cleanup() and that
// error goes on. Any other error leaves things as body left them: for a step
// taken back only when the script will not go on (music silenced, a frame
// that may have left marked as not known).
template <typename Body, typename Undo>
void undo_on_interrupt(Body&& body, Undo&& undo) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) cleanup(undo);
    throw;
  }
}

// try: body() finally: fin(). When anything leaves body, fin runs through
// cleanup() and the error goes on (the error being handled wins); when body
// returns, fin runs as a plain step whose own error is the call's. Returns
// what body returns. For a step taken on every way out (close, release,
// put back), written once.
template <typename Body, typename Fin>
auto try_finally(Body&& body, Fin&& fin) {
  using R = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<R>) {
    undo_on_error(body, fin);
    fin();
  } else {
    std::optional<R> result;
    undo_on_error([&] { result.emplace(body()); }, fin);
    fin();
    return R(std::move(*result));
  }
}

// Used by retry_on_interrupt(): raises `interrupt`, held while its step was
// tried again, now that `other` ended the tries; `other` becomes its
// __context__, linked in turn to the error `handled` (the one a clean-up
// handles, if any), as the interpreter links errors raised in except blocks.
[[noreturn]] void interrupt_after(py::error_already_set& interrupt, py::error_already_set& other,
                                  const std::exception_ptr& handled);

// Runs `step` until it completes, again after each KeyboardInterrupt that
// lands inside it, and again after a try that completed while `lost()` says
// an interrupt came that no error carried out of it (the step's own code
// swallowed it); the first interrupt raised is then raised. For a step that
// must go out whole, such as a robot's stop. It is given up (that interrupt
// raised, if any) when `give_up(n)` holds after the n-th such interrupt:
// presses close together must not cut short a step that would have gone out.
// Another error ends the tries; after an interrupt it is that interrupt which
// goes on, with the other error as its __context__: a Ctrl-C is never dropped
// for an error that a script may catch and retry on. `interrupted`, when
// given, is set when any try was interrupted.
template <typename Step, typename GiveUp, typename Lost>
void retry_on_interrupt(Step&& step, GiveUp&& give_up, Lost&& lost, bool* interrupted = nullptr) {
  const std::exception_ptr handled = std::current_exception();
  std::optional<py::error_already_set> held;
  for (int n = 1;; ++n) {
    try {
      step();
      if (!lost()) break;
      if (interrupted) *interrupted = true;
      if (give_up(n)) break;
      continue;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) {
        if (held) interrupt_after(*held, e, handled);
        throw;
      }
      if (interrupted) *interrupted = true;
      if (!held) held.emplace(e);
      if (give_up(n)) throw *held;
    } catch (forced_unwind&) {
      throw;
    } catch (...) {
      if (held) throw *held;
      throw;
    }
  }
  if (held) throw *held;
}

// cv2.waitKey(delay) (looked up through the module's globals at each step)
// in steps of at most 50 ms with a signal check between, so Ctrl-C ends the
// wait at once, whatever OpenCV does with signals. Returns the key code, or
// -1 when the time ran out (or no window was there to wait on). A delay that
// is not a whole number in C int range goes to waitKey unchanged.
py::object wait_key(const Call& c, py::handle delay);

// time.sleep(seconds) through the module's global `time`, looked up now (a
// script that rebinds `module.time` is obeyed): the one way the modules pause.
// A Ctrl-C that came while C code ran before it (a pin write, the mixer's
// start) has its handler run first: time.sleep only looks at signals that
// wake it.
void sleep(const Call& c, py::handle seconds);
void sleep(const Call& c, double seconds);

// A text on its way to OpenCV: a str that cannot be encoded as UTF-8 (a lone
// surrogate from os.listdir, say) raises UnicodeEncodeError here, because
// OpenCV's own conversion would crash the interpreter. Anything else is
// returned unchanged for OpenCV to judge.
py::object cv_text(py::handle v);

// global(globals, "name") with the name as a str object: a module that keeps
// its names interned looks them up without making a new text at every call.
py::object global(py::handle globals, py::handle name);
}  // namespace ctl
