#pragma once
// Functions that bind their arguments like a Python def and run a C++ body.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace ctl {
namespace py = pybind11;
// One parameter of a function or method (the instance is never listed).
struct Param {
  std::string name;
  py::object dflt;        // null: required
  py::object annotation;  // null: none
  bool str_checked = false;
  bool positional_only = false;

  explicit Param(const char* n) : name(n) {}
  // Given by position only, like the parameters before "/" in a def.
  Param posonly() && {
    positional_only = true;
    return std::move(*this);
  }
  Param ann(py::object a) && {
    annotation = std::move(a);
    return std::move(*this);
  }
  // Annotated "str" and enforced: exactly str or None.
  Param str_ann() && {
    annotation = py::str("str");
    str_checked = true;
    return std::move(*this);
  }
};
inline Param arg(const char* name) { return Param(name); }
inline Param arg(const char* name, py::object dflt) {
  Param p(name);
  p.dflt = std::move(dflt);
  return p;
}
// A default given as a C++ value (0, false, "text") becomes its Python value.
template <typename T>
Param arg(const char* name, T&& dflt) {
  if constexpr (std::is_convertible_v<std::decay_t<T>, py::object>)
    return arg(name, py::object(std::forward<T>(dflt)));
  else
    return arg(name, py::object(py::cast(std::forward<T>(dflt))));
}

// The arguments of one call, bound to the parameters in order; a body reads
// them by name (c.arg("x")), and a method's instance as c.self().
class Call {
 public:
  Call(PyObject* const* args, size_t n, PyObject* globals, PyObject* builtins,
       const std::vector<Param>* params)
      : args_(args), n_(n), globals_(globals), builtins_(builtins), params_(params) {}
  py::handle self() const { return args_[0]; }
  // The argument bound to the parameter of that name, the same for a
  // function and a method. A name the function does not have is a fault of
  // the module, reported as SystemError.
  py::handle arg(const char* name) const;
  // A module global, else one of the module's builtins (as a def of the
  // module finds them, whoever calls), else NameError.
  py::object global(const char* name) const;
  // An attribute of a module global, both looked up now: global("cv2", "flip").
  py::object global(const char* name, const char* attr) const { return global(name).attr(attr); }
  py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
  // The module's builtins (a dict; null only where the interpreter has none).
  py::handle builtins() const { return builtins_; }

 private:
  PyObject* const* args_;
  size_t n_;
  PyObject* globals_;
  PyObject* builtins_;
  const std::vector<Param>* params_;
};

// A body returns its result, or throws; or, where an error is the expected
// outcome and a C++ exception would cost more than the work, returns a null
// object with the Python error set.
using Body = std::function<py::object(Call&)>;

// Creates a function object. qualname is "f" or "Class.f"; for a method the
// parameter list gets "self" in front.
py::object make_function(py::dict globals, const std::string& name, const std::string& qualname,
                         bool method, std::vector<Param> params, Body body,
                         const char* doc = nullptr, py::object return_annotation = {});

// The C++ body of a function that this module made with make_function, or
// null for any other object: lets a method call a sibling natively when the
// sibling a script would reach is still the module's own.
const Body* function_body(py::handle f);
}  // namespace ctl
