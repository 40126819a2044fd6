// The shared layer of every control module.
//
// Rules (all modules follow them; extend this layer rather than work around it):
//  * Classes are ordinary interpreter classes made with type(name, bases, dict)
//    (ClassBuilder); their methods are ctl functions whose bodies are C++.
//    Fields live in the instance __dict__ and are set with setattr in the
//    order the methods set them. Private names are written mangled
//    ("_Led__gpio").
//  * A ctl function binds its arguments exactly like a Python def: by position
//    or keyword, with defaults evaluated once when the function is made, and
//    the interpreter's TypeError texts. No signature text is added; __doc__
//    is None unless a docstring is given. Annotations go to __annotations__.
//  * Module globals are bound with Module::set in the order the module body
//    binds them and are looked up by name at every use (Call::global):
//    module dict, then the module's builtins (never the caller's), else
//    NameError. Never cache them in C++.
//  * Imports try the module's own package first, then the top level.
//  * Compute with the interpreter's semantics (pybind11 operators, helpers
//    below), print through the interpreter's print.
//  * No Python object in a C++ static.
//  * No `catch (...)` without `catch (ctl::forced_unwind&) { throw; }` in
//    front of it: glibc ends a thread (a daemon thread at interpreter exit)
//    by unwinding it, and swallowing that aborts the process.
//  * The interpreter's private API and object layouts, and whatever only one
//    compiler or C library has, are used here in the layer only, behind the
//    functions of "Interpreter internals" below: each takes the public API
//    where the running version has one and falls back to the general path
//    elsewhere. Modules use only the public API and standard C++.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if PY_VERSION_HEX >= 0x030C0000
#define CTL_MODULE_INTERPRETERS_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define CTL_MODULE_INTERPRETERS_SLOT
#endif

// Like PYBIND11_MODULE, except that:
//  * an error raised by the module body reaches the importing script as
//    itself (a failing import, a library's own error), as it would from a
//    module written in Python, instead of being wrapped in pybind11's
//    "ImportError: initialization failed";
//  * the module uses multi-phase initialisation: importlib.reload() runs the
//    body again in the same module, and a module dropped from sys.modules and
//    imported again is a new module with its own globals, as for Python code;
//  * it refuses to load in a sub-interpreter (pybind11 keeps its state per
//    process, and would hang or abort there): the import raises ImportError.
//    From 3.12 on it also declares so to the interpreter.
// The body runs once per module object (and again on reload).
#define CTL_MODULE(name, variable)                                                      \
  static void PYBIND11_CONCAT(ctl_module_init_, name)(::pybind11::module_&);            \
  static int PYBIND11_CONCAT(ctl_module_exec_, name)(PyObject * module) {               \
    return ::ctl::exec_module_body(module, &PYBIND11_CONCAT(ctl_module_init_, name));   \
  }                                                                                      \
  static PyModuleDef_Slot PYBIND11_CONCAT(ctl_module_slots_, name)[] = {                \
      {Py_mod_exec, reinterpret_cast<void*>(&PYBIND11_CONCAT(ctl_module_exec_, name))}, \
      CTL_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                         \
  static PyModuleDef PYBIND11_CONCAT(ctl_module_def_, name) = {                         \
      PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,              \
      PYBIND11_CONCAT(ctl_module_slots_, name), nullptr, nullptr, nullptr};             \
  PYBIND11_PLUGIN_IMPL(name) {                                                           \
    PYBIND11_CHECK_PYTHON_VERSION                                                        \
    return PyModuleDef_Init(&PYBIND11_CONCAT(ctl_module_def_, name));                    \
  }                                                                                      \
  void PYBIND11_CONCAT(ctl_module_init_, name)(::pybind11::module_ & (variable))

namespace ctl {
namespace py = pybind11;

// What glibc throws through a thread it ends (libstdc++'s forced unwind).
// Elsewhere there is no such unwind, and this type is never thrown.
#if defined(__GLIBCXX__)
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};
#endif

// Used by CTL_MODULE: readies pybind11 and runs the body on the module; on
// error leaves it set and returns -1. (Not in the module's init function:
// 3.13 may run that in a borrowed thread state, for another interpreter.)
int exec_module_body(PyObject* module, void (*body)(py::module_&));
// The same for a module made by the caller (single-phase); returns the module
// or null.
PyObject* run_module_body(py::module_& m, void (*body)(py::module_&));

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

// The arguments of one call, bound to the parameters in order.
// For a method, index 0 is the instance.
class Call {
 public:
  Call(PyObject* const* args, size_t n, PyObject* globals, PyObject* builtins,
       const std::vector<Param>* params)
      : args_(args), n_(n), globals_(globals), builtins_(builtins), params_(params) {}
  py::handle operator[](size_t i) const { return args_[i]; }
  py::handle self() const { return args_[0]; }
  size_t size() const { return n_; }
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

class Module;

// Collects the methods of a class in definition order, then creates it.
class ClassBuilder {
 public:
  ClassBuilder(Module& m, const char* name, py::tuple bases, const char* doc);
  // A private name ("__f") is stored mangled ("_Cls__f"), as the interpreter
  // does; the function keeps "__f" as its name.
  ClassBuilder& def(const char* name, std::vector<Param> params, Body body,
                    const char* doc = nullptr, py::object return_annotation = {});
  // Creates the class, binds it as a module global and returns it.
  py::object done();

 private:
  Module& m_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

class Module {
 public:
  explicit Module(py::module_ m);
  py::module_ module() const { return m_; }
  py::dict globals() const { return globals_; }
  // The package this module belongs to ("control"), or "" when loaded alone.
  std::string package() const;

  // import NAME: inside the package first, then top level; returns the
  // imported module (for a dotted name, the last one).
  py::object import(const std::string& name);
  // from NAME import ATTR, with the same search.
  py::object import_from(const std::string& name, const std::string& attr);
  // from .NAME import ATTR: strictly inside the package.
  py::object import_relative(const std::string& name, const std::string& attr);

  void set(const char* name, py::handle value);
  py::object get(const char* name) const;  // as Call::global

  // Creates a module function and binds it.
  py::object def(const char* name, std::vector<Param> params, Body body,
                 const char* doc = nullptr, py::object return_annotation = {});
  ClassBuilder cls(const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

 private:
  py::module_ m_;
  py::dict globals_;
};

// from NAME import ATTR inside a call (an import a method makes each time),
// with the same search as Module::import_from from the calling module.
py::object import_from(const Call& c, const std::string& name, const std::string& attr);

// The data-root rule of the modules that keep files: binds `main_path`
// ("/home/pi/class/") and, where "win" occurs in the global
// `system_platform`, `file_path` = os.getcwd() with main_path rebound to
// file_path + win_suffix. Reads the module's globals `system_platform`, `os`.
void bind_data_root(Module& m, const char* win_suffix = "/resources/assets/class/");
// The picture and model directories of the vision modules, joined once from
// `main_path`: picture_path, model_path, d_path, dat_path.
void bind_vision_dirs(Module& m);

// Pieces that the picture modules (imaging, perception) each carry alike,
// bound as the calling module's own globals.
// class Assist_converse: empty, its constructor does nothing.
void def_assist_converse(Module& m);
// new_file(path): creates the directory path when it is missing, saying so.
void def_new_file(Module& m);
// (int(m10 / m00), int(m01 / m00)) of a contour's cv2.moments: the centre
// point both modules mark and track.
py::tuple centroid(const Call& c, py::handle contour);

// ---- Python-semantics helpers ---------------------------------------------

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

// Raises `type(msg)`: sets the error and throws it.
[[noreturn]] void raise(py::handle type, const std::string& msg);
// Raises the exception object `error` as it is: one made with more than a
// message (an OSError's errno and file name, a library's keyword arguments).
[[noreturn]] void raise(py::handle error);

// Raises KeyboardInterrupt (or another signal error) if one is pending.
void check_signals();

// Used by cleanup(): a KeyboardInterrupt that the clean-up raised (its
// error `own`) while handling `handled` is armed again as a pending Ctrl-C,
// unless the error handled is one itself.
void keep_interrupt(py::error_already_set& own, const std::exception_ptr& handled);

// A clean-up on the way out of an error (inside a catch block): closing,
// releasing, stopping, removing a temporary file. The error being handled
// wins: an error of the clean-up's own, whatever it is, is dropped. A Ctrl-C
// that arrived in the clean-up is not lost: it is pending again and reaches
// the script at its next signal check, after the handled error.
template <typename F>
void cleanup(F&& step) {
  const std::exception_ptr handled = std::current_exception();
  try {
    step();
  } catch (py::error_already_set& e) {
    keep_interrupt(e, handled);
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

// cv2.waitKey(delay) (looked up through the module's globals at each step)
// in steps of at most 50 ms with a signal check between, so Ctrl-C ends the
// wait at once, whatever OpenCV does with signals. Returns the key code, or
// -1 when the time ran out (or no window was there to wait on). A delay that
// is not a whole number in C int range goes to waitKey unchanged.
py::object wait_key(const Call& c, py::handle delay);

// A text on its way to OpenCV: a str that cannot be encoded as UTF-8 (a lone
// surrogate from os.listdir, say) raises UnicodeEncodeError here, because
// OpenCV's own conversion would crash the interpreter. Anything else is
// returned unchanged for OpenCV to judge.
py::object cv_text(py::handle v);

}  // namespace ctl

namespace ctl {
// The C++ body of a function that this module made with make_function, or
// null for any other object: lets a method call a sibling natively when the
// sibling a script would reach is still the module's own.
const Body* function_body(py::handle f);
}  // namespace ctl

namespace ctl {
// global(globals, "name") with the name as a str object: a module that keeps
// its names interned looks them up without making a new text at every call.
py::object global(py::handle globals, py::handle name);
}  // namespace ctl

// ---- Interpreter internals -------------------------------------------------
// The only way modules reach what the interpreter keeps private. Each one
// uses the public API where the running version has it, and otherwise the
// private one, selected by version; where neither exists it gives the answer
// that makes the caller take its general path. A private one that its
// version check selects but the headers lack stops the build, not a user.
namespace ctl {
// Whether the interpreter is finalising (Py_IsFinalizing since 3.13).
bool finalizing();
// The function that `obj.name(...)` would call with obj as its first
// argument (a method found on the type and bound to obj), or null when the
// attribute is anything else. Errors of the lookup are thrown.
py::object method_function(py::handle obj, py::handle name);
// A number that differs for every state of the dict d (a new dict, any
// change), so that something derived from d can be kept until it changes:
// the dict's version tag before 3.12, a dict watcher's count after. 0 when
// there is none to be had; the caller then derives anew.
uint64_t dict_version(py::handle d);
// Lets calls of cls, a class made here with object's __new__ and an
// __init__ of this layer, go straight to that __init__ (the class's
// vectorcall) instead of through type.__call__'s argument tuple and slot
// lookup; a class changed since (another __init__ or __new__, in it or a
// base) is called through type.__call__ itself.
void direct_construction(py::handle cls);
// Whether f is the builtins module's own C function of that name.
bool is_builtin_function(py::handle f, const char* name);
// The name of the code of a Python function (its code's co_name), or null.
PyObject* code_name(py::handle function);
}  // namespace ctl
