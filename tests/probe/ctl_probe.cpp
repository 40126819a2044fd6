// A module for the shared layer's own tests: signatures that the package's
// modules may not have yet (positional-only parameters, say), each function
// giving back what it was bound to.
#include "ctl.h"

namespace py = pybind11;
using ctl::arg;
using ctl::Call;

namespace {

py::object bound_args(Call& c) {
  py::tuple t(c.size());
  for (size_t i = 0; i < c.size(); ++i) t[i] = c[i];
  return std::move(t);
}

}  // namespace

CTL_MODULE(ctl_probe, module) {
  ctl::Module m(module);
  m.def("posonly", {arg("a").posonly(), arg("b").posonly(), arg("c"), arg("d", 1)}, bound_args);
  m.def("plain", {arg("x"), arg("y", py::none()).ann(py::str("int")), arg("z", "t").str_ann()},
        bound_args, nullptr, py::str("tuple"));
  m.def("nothing", {}, bound_args);
  m.cls("Probe")
      .def("method", {arg("a").posonly(), arg("b", 2)}, bound_args)
      .def("__init__", {}, [](Call&) { return py::none(); })
      .done();
  // The builtins a body asks for go through the module's globals first.
  m.def("builtins", {arg("v")}, [](Call& c) {
    return py::object(py::make_tuple(ctl::len(c[0]), ctl::builtin("int")(py::str("7")),
                                     ctl::call_builtin("round", 2.5)));
  });
  // work(), and on its error undo() as a clean-up, then the error again.
  m.def("with_cleanup", {arg("work"), arg("undo")}, [](Call& c) {
    try {
      c[0]();
    } catch (py::error_already_set&) {
      ctl::cleanup([&] { c[1](); });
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
    ctl::try_finally([&] { c[0](); }, [&] { c[1](); });
    return py::none();
  });
  m.def("unpack", {arg("v")}, [](Call& c) {
    auto items = ctl::unpack(c[0], 2);
    return py::object(py::make_tuple(items[0], items[1]));
  });
}
