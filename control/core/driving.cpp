// SIGTERM and SIGHUP while a call drives the robot: the stop first, then the
// end the signal would have brought.
#include "detail.h"

#include <algorithm>
#include <exception>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace ctl {

using namespace detail;

namespace {
// Ctrl-C, SIGTERM and SIGHUP since the outermost drive began.
int interrupts(const Process& p) {
  return static_cast<int>(p.sigint_count - p.sigint_at_start) + p.end_signals;
}

// Whether the robot's stop going out has been under way long enough to hang.
bool stop_hangs(const Process& p) {
  return p.stop_clock && std::chrono::steady_clock::now() - p.stop_since >= kStopHangs;
}
}  // namespace

// Objects of a drive that a forked child finds on its stack leave the
// child's state alone: it has no drive.
bool DriveSpan::live() const { return main_ && forks_ == process().forks; }

DriveSpan::DriveSpan() : main_(witnessing()), uncaught_(std::uncaught_exceptions()) {
  if (!main_) return;
  Process& p = process();
  forks_ = p.forks;
  if (p.drives++ == 0) {
    p.sigint_at_start = p.sigint_count;
    p.end_signals = 0;
    p.first_end = 0;
    p.stop_clock = false;
    p.ending = false;
  }
  ending_before_ = p.ending;
  p.ending = false;
}

DriveSpan::~DriveSpan() {
  if (!live()) return;
  Process& p = process();
  // Back to the outer call's drive, unless an error ends that one too.
  if (std::uncaught_exceptions() == uncaught_) p.ending = ending_before_;
  if (--p.drives == 0) {
    p.stop_clock = false;
    p.ending = false;
  }
}

void DriveSpan::over() {
  if (live()) process().ending = true;
}

bool StopGoingOut::live() const { return main_ && forks_ == process().forks; }

StopGoingOut::StopGoingOut() : main_(witnessing()), started_(std::chrono::steady_clock::now()) {
  if (!main_) return;
  Process& p = process();
  forks_ = p.forks;
  if (!p.stop_clock) {
    p.stop_clock = true;
    p.stop_since = started_;
  }
}

void StopGoingOut::try_starts() {
  if (!live()) return;
  // Ours back first, should the script have set Python's own: a press in
  // this try is counted.
  std::optional<py::error_already_set> held;
  keep_counting(held);
  counted_ = process().sigint_count;
  if (held) throw *held;
}

bool StopGoingOut::lost() {
  if (!live()) return false;
  if (process().sigint_count != counted_) return true;
  if (sent_again_) return false;
  std::optional<py::error_already_set> held;
  sent_again_ = python_handler_back(held);
  if (held) throw *held;
  return sent_again_;
}

bool StopGoingOut::give_up(int n) const {
  const auto now = std::chrono::steady_clock::now();
  if (!live()) return n >= kStopAttempts && now - started_ >= kStopHangs;
  const Process& p = process();
  return std::max(n, interrupts(p)) >= kStopAttempts && stop_hangs(p);
}

void StopGoingOut::went_out() {
  if (live()) process().stop_clock = false;
}

EndSignals::Quiet::Quiet() : counted_(witnessing()) {
  if (!counted_) return;
  forks_ = process().forks;
  ++process().quiet_depth;
}
EndSignals::Quiet::~Quiet() {
  if (counted_ && forks_ == process().forks) --process().quiet_depth;
}

struct EndSignals::State {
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

EndSignals::EndSignals(std::function<void()> stop) : state_(std::make_shared<State>()) {
  state_->stop = std::move(stop);
  forks_ = process().forks;
  std::shared_ptr<State> state = state_;
  handler_ = py::cpp_function([state](int signum, py::object /*frame*/) {
    Process& p = process();
    const bool first = p.first_end == 0;
    if (first) p.first_end = signum;
    ++p.end_signals;
    if (p.quiet_depth > 0) {
      // The stop goes out, then the first signal ends the process; a stop
      // that hangs is given up as at a further Ctrl-C.
      if (interrupts(p) >= kStopAttempts && stop_hangs(p)) end_by(p.first_end);
      return;
    }
    // The status a shell gives a process the signal ended, should the
    // signal not end this one.
    if (first) raise(py::handle(PyExc_SystemExit)(128 + signum));
    // The drive is over: the stop went out, or goes out next.
    if (p.ending) return;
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
    end_by(p.first_end);
  });
  // A signal (or a Ctrl-C) that lands while the handlers go in: what is taken
  // goes back, and a signal that came ends the process before anything drove.
  undo_on_error(
      [&] {
        std::optional<py::error_already_set> held;
        for (int signum : {SIGTERM, SIGHUP}) {
          if (held) break;
          if (!default_disposition(signum)) continue;
          py::object old = get_handler(signum, held);
          if (held || !same_handler(old, py::module_::import("_signal").attr("SIG_DFL"))) continue;
          bool in_place = false;
          try {
            in_place = set_handler(signum, handler_, false, held);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return;  // not the main thread: nothing to take
          }
          if (!in_place) continue;
          taken_.emplace_back(signum, old);
          process().end_handler = handler_.ptr();
        }
        if (held) throw *held;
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
  for (auto& t : taken_) put_back(t.first, handler_, t.second, held);
  taken_.clear();
  Process& p = process();
  if (forks_ != p.forks) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;  // a forked child's copy: the child has its own dispositions
  }
  if (p.end_handler == handler_.ptr()) p.end_handler = nullptr;
  if (const int first = p.first_end) kill(getpid(), first);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Still here: the signal came but the script has a handler of its own for
  // it by now (or blocks it), which has it.
  if (held) throw *held;
}

#endif

}  // namespace ctl
