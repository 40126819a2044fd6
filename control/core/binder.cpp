// The argument binder: a call's arguments bound to the parameters as a def
// binds them, with the interpreter's errors in its words and order.
#include "detail.h"

#include <vector>

namespace ctl {
namespace detail {

namespace {

// The argument errors below are the interpreter's own, in its words and in
// the order it finds them.

void too_many_positional(Func* f, size_t np, Py_ssize_t ndefaults, size_t given) {
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return;
  if (ndefaults)
    PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                 q.ptr(), static_cast<Py_ssize_t>(np) - ndefaults, static_cast<Py_ssize_t>(np),
                 static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
  else
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", q.ptr(),
                 static_cast<Py_ssize_t>(np), np == 1 ? "" : "s", static_cast<Py_ssize_t>(given),
                 given == 1 ? "was" : "were");
}

void missing_positional(Func* f, const std::vector<PyObject*>& names) {
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return;
  try {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    const size_t n = names.size();
    py::object text = py::str("");
    for (size_t i = 0; i < n; ++i) {
      if (i) text = text + py::str(n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
      text = text + py::repr(names[i]);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", q.ptr(),
                 static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", text.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
  }
}

// A keyword naming a positional-only parameter: true (error set) when some do.
bool posonly_as_keyword(Func* f, PyObject* kwnames, bool* failed) {
  const FuncInfo& s = *f->info;
  py::list found;
  const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
  for (size_t k = 0; k < s.posonly; ++k) {
    for (Py_ssize_t j = 0; j < nk; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      int eq = key == s.names[k].ptr() ? 1 : PyObject_RichCompareBool(s.names[k].ptr(), key, Py_EQ);
      if (eq < 0) {
        *failed = true;
        return true;
      }
      if (eq) found.append(key);
    }
  }
  if (found.empty()) return false;
  py::object q = py::reinterpret_steal<py::object>(qualname_of(f));
  if (!q) return true;
  py::object joined = py::str(", ").attr("join")(found);
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               q.ptr(), joined.ptr());
  return true;
}

void keyword_error(Func* f, const char* format, PyObject* key) {
  PyObject* q = qualname_of(f);
  if (!q) return;
  PyErr_Format(PyExc_TypeError, format, q, key);
  Py_DECREF(q);
}

// A keyword no parameter has. From 3.13 on the interpreter names the nearest
// keyword parameter, by its own measure (the module its tracebacks use).
void unexpected_keyword(Func* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  const FuncInfo& s = *f->info;
  if (s.names.size() > s.posonly) {
    PyObject* hint = nullptr;
    if (PyObject* mod = PyImport_ImportModule("_suggestions")) {
      PyObject* names = PyList_New(0);
      for (size_t i = s.posonly; names && i < s.names.size(); ++i)
        if (PyList_Append(names, s.names[i].ptr()) < 0) Py_CLEAR(names);
      if (names) hint = PyObject_CallMethod(mod, "_generate_suggestions", "OO", names, key);
      Py_XDECREF(names);
      Py_DECREF(mod);
    }
    // As in the interpreter, a failed search only loses the hint.
    if (!hint) PyErr_Clear();
    if (hint && hint != Py_None) {
      PyObject* q = qualname_of(f);
      if (q) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     q, key, hint);
        Py_DECREF(q);
      }
      Py_DECREF(hint);
      return;
    }
    Py_XDECREF(hint);
  }
#endif
  keyword_error(f, "%U() got an unexpected keyword argument '%S'", key);
}

}  // namespace

PyObject* bind_and_call(Func* f, PyObject* const* args, size_t nargs, PyObject* kwnames,
                        PyObject* defaults) {
  const FuncInfo& s = *f->info;
  const size_t np = s.params.size();
  // Every parameter given by position and none checked: bound as they stand.
  if (!kwnames && nargs == np && !s.str_checked) return call_body(f, args, np);

  PyObject* small[12];
  std::vector<PyObject*> big;
  PyObject** bound = small;
  if (np > 12) {
    big.resize(np);
    bound = big.data();
  }
  for (size_t i = 0; i < np; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      size_t idx = np;
      for (size_t i = s.posonly; i < np; ++i)
        if (s.names[i].ptr() == key) {
          idx = i;
          break;
        }
      for (size_t i = s.posonly; idx == np && i < np; ++i) {
        int eq = PyObject_RichCompareBool(key, s.names[i].ptr(), Py_EQ);
        if (eq < 0) return nullptr;
        if (eq) idx = i;
      }
      if (idx == np) {
        bool failed = false;
        if (s.posonly && posonly_as_keyword(f, kwnames, &failed)) return nullptr;
        if (failed) return nullptr;
        unexpected_keyword(f, key);
        return nullptr;
      }
      if (bound[idx]) {
        keyword_error(f, "%U() got multiple values for argument '%S'", key);
        return nullptr;
      }
      bound[idx] = args[nargs + k];
    }
  }

  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  if (nargs > np) {
    too_many_positional(f, np, ndefaults, nargs);
    return nullptr;
  }
  // The defaults belong to the last parameters, as many as there are.
  const Py_ssize_t first_default = static_cast<Py_ssize_t>(np) - ndefaults;
  std::vector<PyObject*> missing;
  for (size_t i = 0; i < np; ++i) {
    if (bound[i]) continue;
    if (static_cast<Py_ssize_t>(i) >= first_default)
      bound[i] = PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i) - first_default);
    else
      missing.push_back(s.names[i].ptr());
  }
  if (!missing.empty()) {
    missing_positional(f, missing);
    return nullptr;
  }

  for (size_t i = 0; i < np; ++i) {
    if (!s.params[i].str_checked) continue;
    PyObject* v = bound[i];
    if (v == Py_None || Py_IS_TYPE(v, &PyUnicode_Type)) continue;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 s.params[i].name.c_str(), "str", Py_TYPE(v)->tp_name);
    return nullptr;
  }
  return call_body(f, bound, np);
}

}  // namespace detail
}  // namespace ctl
