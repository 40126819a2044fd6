// SIGTERM and SIGHUP while a call drives the robot: the stop first, then the
// end the signal would have brought.
#include "detail.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace ctl {

namespace {
// Stops going out on this thread (Python runs signal handlers on the main
// thread, where the signals are taken), and since when.
thread_local int quiet_depth = 0;
thread_local std::chrono::steady_clock::time_point quiet_since;

// Whether the stop going out has been under way long enough to hang.
bool stop_hangs() {
  return quiet_depth > 0 && std::chrono::steady_clock::now() - quiet_since >= kStopHangs;
}
}  // namespace

EndSignals::Quiet::Quiet() {
  if (quiet_depth++ == 0) quiet_since = std::chrono::steady_clock::now();
}
EndSignals::Quiet::~Quiet() { --quiet_depth; }

struct EndSignals::State {
  int received = 0;  // the first signal taken, which ends the process
  int count = 0;     // signals taken in all
  std::function<void()> stop;  // while the call drives
};

EndSignals::~EndSignals() { state_->stop = nullptr; }

#if defined(_WIN32)

// No SIGHUP, and a SIGTERM is raised by the process itself only: nothing to take.
EndSignals::EndSignals(std::function<void()> stop) : state_(std::make_shared<State>()) {
  state_->stop = std::move(stop);
}
void EndSignals::finish() {}

#else

namespace {

// Whether the system's disposition of `signum` is the default: a library may
// have set a handler of its own behind Python's back.
bool default_disposition(int signum) {
  struct sigaction now {};
  return sigaction(signum, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
         now.sa_handler == SIG_DFL;
}

// Puts `old` back as the disposition of `signum` if ours is still there.
// signal.signal checks for signals before it sets the handler, so a Ctrl-C
// pending now leaves the handler unchanged: held, and tried again.
constexpr int kPutBackTries = 3;

void put_back(py::handle signal, int signum, py::handle ours, py::handle old,
              std::optional<py::error_already_set>& held) {
  for (int tries = 0; tries < kPutBackTries; ++tries) {
    try {
      if (signal.attr("getsignal")(signum).is(ours)) signal.attr("signal")(signum, old);
      return;
    } catch (py::error_already_set& e) {
      if (!held) held.emplace(e);
    }
  }
}

// Ends the process by `signum` now, as its default disposition does.
[[noreturn]] void end_by(int signum) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signum, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signum);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signum);
  _exit(128 + signum);  // not reached
}

}  // namespace

EndSignals::EndSignals(std::function<void()> stop)
    : state_(std::make_shared<State>()), signal_(py::module_::import("signal")) {
  state_->stop = std::move(stop);
  std::shared_ptr<State> state = state_;
  handler_ = py::cpp_function([state](int signum, py::object /*frame*/) {
    const bool first = state->received == 0;
    if (first) state->received = signum;
    if (state->count < kStopAttempts) ++state->count;
    if (quiet_depth > 0) {
      // The stop goes out, then the first signal ends the process; a stop
      // that hangs is left at a further signal, as at a further Ctrl-C.
      if (state->count >= kStopAttempts && stop_hangs()) end_by(signum);
      return;
    }
    // The status a shell gives a process the signal ended, should the
    // signal not end this one.
    if (first) raise(py::handle(PyExc_SystemExit)(128 + signum));
    // The script went on after the first one's SystemExit (a bare except):
    // this one is not left to it.
    if (state->stop) {
      Quiet quiet;
      try {
        state->stop();
      } catch (forced_unwind&) {
        throw;
      } catch (...) {
      }
    }
    end_by(signum);
  });
  // A signal (or a Ctrl-C) that lands while the handlers go in: what is taken
  // goes back, and a signal that came ends the process before anything drove.
  undo_on_error(
      [&] {
        for (int signum : {SIGTERM, SIGHUP}) {
          if (!default_disposition(signum)) continue;
          py::object old = signal_.attr("getsignal")(signum);
          if (!eq(old, signal_.attr("SIG_DFL"))) continue;
          try {
            signal_.attr("signal")(signum, handler_);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return;  // not the main thread: nothing to take
          }
          taken_.emplace_back(signum, old);
        }
      },
      [&] { finish(); });
}

void EndSignals::finish() {
  if (taken_.empty()) return;
  Quiet quiet;
  // Blocked on this thread while they go back: one that arrives between
  // Python's check and the new disposition would be dropped as "ignored due
  // to race condition"; this way it waits, and ends the process once it is
  // unblocked.
  sigset_t ends, before;
  sigemptyset(&ends);
  for (auto& t : taken_) sigaddset(&ends, t.first);
  pthread_sigmask(SIG_BLOCK, &ends, &before);
  std::optional<py::error_already_set> held;
  for (auto& t : taken_) put_back(signal_, t.first, handler_, t.second, held);
  taken_.clear();
  if (state_->received) kill(getpid(), state_->received);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Still here: the signal came but the script has a handler of its own for
  // it by now (or blocks it), which has it.
  if (held) throw *held;
}

#endif

}  // namespace ctl
