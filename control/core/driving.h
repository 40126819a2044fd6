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
// Ctrl-C, SIGTERM or SIGHUP or a later one, once it has been under way for
// kStopHangs: presses and signals close together (a double press, a wrapper
// forwarding one press twice, a service manager's TERM then HUP) only wait
// for a stop that would have gone out in a moment.
constexpr int kStopAttempts = 3;
constexpr std::chrono::steady_clock::duration kStopHangs = std::chrono::seconds(1);

// The robot's stop, sent whole: retry_on_interrupt(step, kStopAttempts, ...,
// kStopHangs).
template <typename Step>
void send_stop(Step&& step, bool* interrupted = nullptr) {
  retry_on_interrupt(step, kStopAttempts, interrupted, kStopHangs);
}

// SIGTERM and SIGHUP taken for the time a call drives the robot, where their
// disposition is the default (in Python's view and the system's) and the call
// runs in the main thread; any other disposition is left alone. The first of
// them that arrives raises SystemExit at the next signal check, as Ctrl-C
// raises KeyboardInterrupt; one that arrives while the stop goes out (see
// Quiet) is only noted. A further one while the drive goes on (the script
// swallowed the first's SystemExit) sends the stop and ends the process at
// once, and so does the kStopAttempts-th or a later one once a stop has
// been going out for kStopHangs (a write that hangs): taken over, the
// signals still end the process as they would have.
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
  };

 private:
  struct State;  // shared with the handler, which a script may keep
  std::shared_ptr<State> state_;
  py::object signal_;  // the module, where the dispositions are set
  py::object handler_;
  std::vector<std::pair<int, py::object>> taken_;  // signal, disposition before
};

// Runs `drive`, a call of the package that drives the robot and stops it at
// its end. On every way out but the good one, `stop` (which sends the stop
// through send_stop) runs as a clean-up. While `drive` runs, a SIGTERM or
// SIGHUP with the default disposition ends it as Ctrl-C would; once the stop
// is out and the dispositions are back, the signal ends the process (the
// exit status is the signal's). Every Ctrl-C counted while the call drives,
// its stop included, ends the call with KeyboardInterrupt unless it was
// raised already: one whose KeyboardInterrupt the interpreter lost in a
// finaliser is raised once the drive and the stop are over, another error
// that ended the drive (or the stop) as its __context__.
template <typename Drive, typename Stop>
void while_driving(Drive&& drive, Stop&& stop) {
  // First: a Ctrl-C that lands while it looks up the main thread leaves
  // nothing taken behind.
  InterruptWitness witness;
  EndSignals ends([&] { stop(); });
  try_finally(
      [&] {
        undo_on_error(drive, [&] {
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
        // The drive ended with the robot stopped.
        check_signals();
      },
      [&] { ends.finish(); });
}

}  // namespace ctl
