// control.unique: what the fast paths must find unchanged to be taken - the
// instance's class, the module's own methods, the builtins, the re module.
// Each check is made cheap for the usual case by remembering the state
// (dict versions) in which it last held; nothing here runs script code.
#include "unique.h"

namespace unique {
namespace {

// ---- plain instances ---------------------------------------------------------

// The full check of a class whose attribute access is generic. `lasting`:
// the answer holds while the dicts of the MRO stay as they are (false where
// an entry found could become a descriptor by a change elsewhere, its own
// class gaining a __get__).
bool plain_class(PyTypeObject* tp, const State& st, bool& lasting) {
  lasting = true;
  PyObject* v;
  for (py::handle name : {st.test_strings.ptr(), st.converted_strings.ptr(), st.number_map.ptr(), st.unit_map.ptr(),
                          st.NumList.ptr()}) {
    if (!ctl::class_attribute(tp, name, v)) return false;  // an MRO of other things
    if (v) {
      lasting = false;
      if (ctl::is_descriptor(v)) return false;
    }
  }
  for (py::handle name : {st.operate.ptr(), st.operate1.ptr()}) {
    if (!ctl::class_attribute(tp, name, v)) return false;
    if (!v || PyFunction_Check(v) || ctl::function_body(v)) continue;  // bound in C, classes that never change
    lasting = false;
    if (ctl::is_descriptor(v)) return false;
  }
  return true;
}

// ---- the module's own functions --------------------------------------------------

FunctionSeen seen(PyObject* f) {
  auto borrow = [](PyObject* o) { return py::reinterpret_borrow<py::object>(o); };
  return {borrow(f), borrow(PyFunction_GET_CODE(f)), borrow(PyFunction_GET_DEFAULTS(f)),
          borrow(PyFunction_GET_KW_DEFAULTS(f))};
}

// Whether the function still runs the code it ran when seen.
bool unchanged(const FunctionSeen& s) {
  PyObject* f = s.function.ptr();
  return PyFunction_GET_CODE(f) == s.code.ptr() && PyFunction_GET_DEFAULTS(f) == s.defaults.ptr() &&
         PyFunction_GET_KW_DEFAULTS(f) == s.kwdefaults.ptr();
}

bool same_str(PyObject* o, const char* s) {
  if (!o || !PyUnicode_Check(o)) return false;
  return PyUnicode_CompareWithASCIIString(o, s) == 0;
}

// A function of the re module's source of that name.
bool re_function(PyObject* f, const char* name) {
  return f && PyFunction_Check(f) && same_str(PyFunction_GET_MODULE(f), "re") &&
         same_str(ctl::code_name(f), name);
}

PyObject* find_global(PyObject* globals, PyObject* builtins, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals, name.ptr());
  if (!v && !PyErr_Occurred() && builtins) v = PyDict_GetItemWithError(builtins, name.ptr());
  if (!v && PyErr_Occurred()) ctl::raise();
  return v;
}

// The builtins last found, kept by the versions of the two dicts, which
// change whenever a name in them is bound or removed.
struct SeenBuiltins {
  uint64_t globals = 0, builtins = 0;
  OwnBuiltins own;
} seen_builtins;

PyObject* dict_entry(PyObject* d, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(d, name.ptr());
  if (!v && PyErr_Occurred()) ctl::raise();
  return v;
}

}  // namespace

ctl::ClassMemo plain_classes;

bool plain_class_checked(PyTypeObject* tp, const State& st) {
  bool lasting = false;
  if (!plain_class(tp, st, lasting)) return false;
  if (lasting) plain_classes.remember(tp);
  return true;
}

bool own_method(py::handle self, py::handle name, py::handle own) {
  py::object f = ctl::method_function(self, name);
  return f && f.ptr() == ctl::referent(own);
}

OwnBuiltins own_builtins(const Call& c, const State& st) {
  py::dict globals = c.globals();
  PyObject* builtins = c.builtins().ptr();
  const uint64_t gv = ctl::dict_version(globals);
  const uint64_t bv = builtins ? ctl::dict_version(builtins) : 0;
  if (gv && bv && gv == seen_builtins.globals && bv == seen_builtins.builtins) return seen_builtins.own;
  seen_builtins.globals = 0;
  OwnBuiltins own;
  own.str = find_global(globals.ptr(), builtins, st.str) == reinterpret_cast<PyObject*>(&PyUnicode_Type);
  PyObject* sorted = find_global(globals.ptr(), builtins, st.sorted);
  own.sorted = sorted && ctl::is_builtin_function(sorted, "sorted");
  own.int_ = find_global(globals.ptr(), builtins, st.int_) == reinterpret_cast<PyObject*>(&PyLong_Type);
  PyObject* len = find_global(globals.ptr(), builtins, st.len);
  own.len = len && ctl::is_builtin_function(len, "len");
  own.enumerate = find_global(globals.ptr(), builtins, st.enumerate) == reinterpret_cast<PyObject*>(&PyEnum_Type);
  seen_builtins = {gv, bv, own};
  return own;
}

bool is_own_re(const Call& c, const State& st) {
  if (!st.re_module) return false;
  py::object re = ctl::global(c.globals(), st.re);
  if (re.ptr() != st.re_module.ptr()) return false;
  PyObject* d = PyModule_GetDict(re.ptr());
  const uint64_t version = ctl::dict_version(d);
  if (!version || version != st.re_version) {
    st.re_version = 0;
    if (dict_entry(d, st.compile) != st.re_compile.function.ptr() ||
        dict_entry(d, st.compile_) != st.re_compile_.function.ptr())
      return false;
    st.re_version = version;
  }
  return unchanged(st.re_compile) && unchanged(st.re_compile_);
}

void remember_re(State& st, py::handle re) {
  // re.compile(p) is _compile(p, flags) of the same module
  if (!PyModule_CheckExact(re.ptr())) return;
  PyObject* d = PyModule_GetDict(re.ptr());
  if (!same_str(dict_entry(d, st.name), "re")) return;
  PyObject* compile = dict_entry(d, st.compile);
  PyObject* compile_ = dict_entry(d, st.compile_);
  if (!re_function(compile, "compile") || !re_function(compile_, "_compile")) return;
  st.re_compile = seen(compile);
  st.re_compile_ = seen(compile_);
  st.re_module = py::reinterpret_borrow<py::object>(re);
}

void remember_methods(State& st, py::handle cls) {
  py::object methods = py::getattr(cls, "__dict__");
  st.own_operate = steal(PyWeakref_NewRef(item(methods, st.operate).ptr(), nullptr));
  st.own_operate1 = steal(PyWeakref_NewRef(item(methods, st.operate1).ptr(), nullptr));
}

}  // namespace unique
