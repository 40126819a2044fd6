#pragma once
// A call that drives the robot itself: its stop goes out on every way out,
// whole, and before a SIGTERM or SIGHUP ends the process.

#include "python.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ctl {

// A robot's stop is given up (a write that hangs) only at the kStopAttempts-th
// Ctrl-C, SIGTERM or SIGHUP or a later one, counted together since the call
// began to drive (the one that ended the drive included), once the robot's
// stop has been going out for kStopHangs: presses and signals close together
// (a double press, a wrapper forwarding one press twice, a service manager's
// TERM then HUP) only wait for a stop that would have gone out in a moment.
// The count and the clock are the process's: a stop given up in a call that
// drives inside another leaves them to the outer call's stop.
constexpr int kStopAttempts = 3;
constexpr std::chrono::steady_clock::duration kStopHangs = std::chrono::seconds(1);

// The tally of one stop going out (send_stop).
class StopGoingOut {
 public:
  StopGoingOut();
  StopGoingOut(const StopGoingOut&) = delete;
  StopGoingOut& operator=(const StopGoingOut&) = delete;
  // Before each try.
  void try_starts();
  // After a try that completed: whether a Ctrl-C was counted during it. Its
  // KeyboardInterrupt may have ended the write, then been swallowed by the
  // script's code (a bare except around car_contr): the stop may not be out.
  // Also, once, when Python's own handler was set again during the try: a
  // press then went uncounted. Bounded, so that a car_contr that sets it at
  // every call cannot have the stop sent without end.
  bool lost();
  // After the n-th interrupted try: whether the stop is given up.
  bool give_up(int n) const;
  // The stop is out: the next one starts a clock of its own.
  void went_out();

 private:
  bool live() const;
  bool main_;
  unsigned long forks_ = 0;
  unsigned long counted_ = 0;
  bool sent_again_ = false;
  std::chrono::steady_clock::time_point started_;
};

// The robot's stop, sent whole: retry_on_interrupt with the give-up rule
// above, sent again after a Ctrl-C that the script's code swallowed in it.
template <typename Step>
void send_stop(Step&& step, bool* interrupted = nullptr) {
  StopGoingOut going;
  retry_on_interrupt([&] {
    going.try_starts();
    step();
  }, [&](int n) { return going.give_up(n); }, [&] { return going.lost(); }, interrupted);
  going.went_out();
}

// The span of a call that drives the robot, in the main thread, for the
// process's count of presses and signals; nested ones share the outermost's.
class DriveSpan {
 public:
  DriveSpan();
  ~DriveSpan();
  DriveSpan(const DriveSpan&) = delete;
  DriveSpan& operator=(const DriveSpan&) = delete;
  // The drive is over (the robot stopped, or its stop about to go out): a
  // further SIGTERM or SIGHUP no longer means the script drove on.
  void over();

 private:
  bool live() const;
  bool main_;
  unsigned long forks_ = 0;
  bool ending_before_ = false;
  int uncaught_;
};

// SIGTERM and SIGHUP taken for the time a call drives the robot, where their
// disposition is the default (in Python's view and the system's) and the call
// runs in the main thread; any other disposition is left alone. The first of
// them that arrives raises SystemExit at the next signal check, as Ctrl-C
// raises KeyboardInterrupt; one that arrives once the drive is over (the
// stop goes out, see Quiet, or went out) is only noted. A further one while
// the drive goes on (the script swallowed the first's SystemExit) sends the
// stop and ends the process at once, and one that gives a stop up (see
// kStopAttempts) ends it at once: taken over, the signals still end the
// process as they would have, by the first of them.
class EndSignals {
 public:
  // `stop` sends the robot's stop (through send_stop).
  explicit EndSignals(std::function<void()> stop);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;
  // Puts back every disposition taken (one the script set meanwhile stays);
  // then, if one of the signals came, ends the process with it, as it would
  // have ended without us. A Ctrl-C that lands here is raised once all is back.
  void finish();

  // While one lives, the signals taken are noted, never raised: the stop
  // must not be cut short by the very signal it is sent for.
  struct Quiet {
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    bool counted_;
    unsigned long forks_ = 0;
  };

 private:
  struct State;  // shared with the handler, which a script may keep
  std::shared_ptr<State> state_;
  py::object handler_;
  std::vector<std::pair<int, py::object>> taken_;  // signal, disposition before
  unsigned long forks_ = 0;
};

// Runs `drive`, a call of the package that drives the robot and stops it at
// its end. On every way out but the good one, `stop` (which sends the stop
// through send_stop) runs as a clean-up. While `drive` runs, a SIGTERM or
// SIGHUP with the default disposition ends it as Ctrl-C would; once the stop
// is out and the dispositions are back, the signal ends the process (the
// exit status is the first signal's). Every Ctrl-C counted while the call drives,
// its stop included, ends the call with KeyboardInterrupt unless it was
// raised already: one whose KeyboardInterrupt the interpreter lost in a
// finaliser (or the script's code swallowed) is raised once the drive and the
// stop are over, another error that ended the drive (or the stop) as its
// __context__; lost in a drive that ended well, it sends the stop again
// first.
template <typename Drive, typename Stop>
void while_driving(Drive&& drive, Stop&& stop) {
  // First: a Ctrl-C that lands while it looks up the main thread or puts its
  // handler in leaves nothing taken behind.
  InterruptWitness witness;
  try_finally([&] {
    DriveSpan span;
    EndSignals ends([&] { stop(); });
    try_finally(
        [&] {
          undo_on_error([&] {
            drive();
            // The drive ended with the robot stopped, unless a Ctrl-C was lost
            // in it: one the script's code swallowed in the last command may
            // have kept that stop from going out. Raised here, it has the
            // clean-up send the stop again.
            span.over();
            if (witness.lost()) check_signals();
            // Python's own handler set again in the drive: a press there went
            // uncounted, so the stop goes out once more (harmless if it was
            // out), with ours back in its place.
            if (witness.replaced()) {
              check_signals();
              {
                EndSignals::Quiet quiet;
                stop();
              }
              if (witness.lost()) check_signals();
            }
          }, [&] {
            span.over();
            const std::exception_ptr handled = std::current_exception();
            const bool carried = witness.carried_by(handled);
            try {
              EndSignals::Quiet quiet;
              stop();
            } catch (py::error_already_set& failed) {
              if (!carried && !failed.matches(PyExc_KeyboardInterrupt)) {
                try {
                  check_signals();
                } catch (py::error_already_set& lost) {
                  if (lost.matches(PyExc_KeyboardInterrupt)) interrupt_after(lost, failed, handled);
                }
              }
              throw;
            }
            if (!carried) check_signals();
          });
          check_signals();
        },
        [&] { ends.finish(); });
  }, [&] { witness.finish(); });
}

}  // namespace ctl
