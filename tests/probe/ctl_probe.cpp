// A module for the shared layer's own tests: signatures that the package's
// modules may not have yet (positional-only parameters, say), each function
// giving back what it was bound to.
#include "ctl.h"

#include <csignal>

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {

// The arguments bound to the parameters named, as a tuple.
py::object bound(const Call& c, std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = c.arg(n);
  return std::move(t);
}

}  // namespace

CTL_MODULE(ctl_probe, module) {
  ctl::Module m(module);
  m.def("posonly", {arg("a").posonly(), arg("b").posonly(), arg("c"), arg("d", 1)},
        [](Call& c) { return bound(c, {"a", "b", "c", "d"}); });
  m.def("plain", {arg("x"), arg("y", py::none()).ann(py::str("int")), arg("z", "t").str_ann()},
        [](Call& c) { return bound(c, {"x", "y", "z"}); }, nullptr, py::str("tuple"));
  m.def("nothing", {}, [](Call& c) { return bound(c, {}); });
  auto probe = m.cls("Probe");
  probe.def("method", {arg("a").posonly(), arg("b", 2)},
            [](Call& c) { return bound(c, {"self", "a", "b"}); });
  probe.def("__init__", {}, [](Call&) { return py::none(); });
  probe.done();
  // The builtins a body asks for go through the module's globals first.
  m.def("builtins", {arg("v")}, [](Call& c) {
    return py::object(py::make_tuple(ctl::len(c.arg("v")), ctl::builtin("int")(py::str("7")),
                                     ctl::call_builtin("round", 2.5)));
  });
  // work(), and on its error undo() as a clean-up, then the error again.
  m.def("with_cleanup", {arg("work"), arg("undo")}, [](Call& c) {
    try {
      c.arg("work")();
    } catch (py::error_already_set&) {
      ctl::cleanup([&] { c.arg("undo")(); });
      throw;
    }
    return py::none();
  });
  // Whether a body's locals lie apart from its frame, as they do on
  // AddressSanitizer's fake stack (use-after-return detection).
  m.def("locals_apart", {}, [](Call&) {
#if defined(__GNUC__) || defined(__clang__)
    char local[64];
    char* volatile p = local;
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    const auto d = frame > p ? frame - p : p - frame;
    return py::object(py::bool_(d > (1 << 20)));
#else
    return py::object(py::bool_(false));
#endif
  });
  // try: work() finally: fin()
  m.def("with_finally", {arg("work"), arg("fin")}, [](Call& c) {
    ctl::try_finally([&] { c.arg("work")(); }, [&] { c.arg("fin")(); });
    return py::none();
  });
  // work(), its error passed on without the frames it went through.
  m.def("pass_on", {arg("work")}, [](Call& c) {
    try {
      c.arg("work")();
    } catch (py::error_already_set& e) {
      ctl::raise_from_here(e.value());
    }
    return py::none();
  });
  m.def("unpack", {arg("v")}, [](Call& c) {
    auto items = ctl::unpack(c.arg("v"), 2);
    return py::object(py::make_tuple(items[0], items[1]));
  });
  // A call that drives: drive(), then on an error stop() sent as the robot's
  // stop; then, with no bytecode run in between, the signal `after` raised
  // (0: none), whose handler runs only at the layer's next check.
  m.def("drive", {arg("drive"), arg("stop"), arg("after", 0)}, [](Call& c) {
    const int after = c.arg("after").cast<int>();
    ctl::while_driving([&] { c.arg("drive")(); }, [&] {
      ctl::send_stop([&] { c.arg("stop")(); });
      if (after) std::raise(after);
    });
    return py::none();
  });
}
