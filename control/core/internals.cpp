// Interpreter internals: the private API and object layouts, behind version
// checks, each with the public API where the running version has one.
#include "detail.h"

#include <cstring>
#include <vector>

namespace ctl {

using namespace detail;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

py::object method_function(py::handle obj, py::handle name) {
  PyObject* m = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  // _PyObject_GetMethod left the headers in 3.13. Its steps for the usual
  // case (the generic lookup finds a method descriptor on the type and the
  // instance has no attribute of that name): getattr would only bind it.
  // Anything else takes getattr and looks at what it returns.
  PyTypeObject* tp = Py_TYPE(obj.ptr());
  if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name.ptr())) {
    PyObject* descr = _PyType_Lookup(tp, name.ptr());
    if (descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      py::object found = py::reinterpret_borrow<py::object>(descr);
      PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
      if (!dict || !*dict) return found;
      py::object held_dict = py::reinterpret_borrow<py::object>(*dict);
      if (PyDict_GetItemRef(held_dict.ptr(), name.ptr(), &m) < 0) throw py::error_already_set();
      if (!m) return found;
      // the instance's own attribute: what it is decides, below
    }
  }
  if (!m) m = PyObject_GetAttr(obj.ptr(), name.ptr());
  const bool unbound = false;
#else
  const bool unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &m) != 0;
#endif
  if (!m) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(m);
  if (unbound) return held;
  if (PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj.ptr())
    return py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(m));
  return py::object();
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {
// From 3.12 on the version tag is deprecated (and means something else
// after): a dict watcher, its public replacement, numbers the states of the
// dicts asked about instead. Plain C++ data; never freed, as callbacks come
// until the interpreter's last dict is gone.
//
// The numbers are kept by dict address in an open-addressed table: it is
// asked several times in each call of a module that keeps derived data, and
// told of every watched dict's end, so neither may cost an allocation or a
// division. Linear probing; a removal moves later entries of the run back,
// so a lookup ends at the first empty slot.
class Versions {
 public:
  uint64_t* find(PyObject* d) {
    if (used_ == 0) return nullptr;
    for (size_t i = home(d);; i = (i + 1) & mask_) {
      if (slots_[i].dict == d) return &slots_[i].version;
      if (!slots_[i].dict) return nullptr;
    }
  }
  void insert(PyObject* d, uint64_t version) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(d);
    while (slots_[i].dict) i = (i + 1) & mask_;
    slots_[i] = {d, version};
    ++used_;
  }
  void erase(PyObject* d) {
    if (used_ == 0) return;
    size_t i = home(d);
    while (slots_[i].dict != d) {
      if (!slots_[i].dict) return;
      i = (i + 1) & mask_;
    }
    // Close the gap: an entry further on moves into it unless its home lies
    // cyclically after the gap (then it is reachable as it stands).
    for (size_t j = (i + 1) & mask_; slots_[j].dict; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].dict);
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --used_;
  }

 private:
  struct Slot {
    PyObject* dict = nullptr;
    uint64_t version = 0;
  };
  size_t home(PyObject* d) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(d) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 64 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    shift_ = 64;
    for (size_t k = n; k > 1; k >>= 1) --shift_;
    used_ = 0;
    for (const Slot& s : old)
      if (s.dict) insert(s.dict, s.version);
  }
  std::vector<Slot> slots_;
  size_t used_ = 0, mask_ = 0;
  unsigned shift_ = 64;
};

struct Watched {
  int id = -1;  // the watcher; -2: none to be had
  uint64_t last = 0;
  Versions versions;
};
// One per process (an interpreter has few watchers to give): the first
// module's, found by the others through detail::Process.
Watched* watched() { return static_cast<Watched*>(process().dict_versions); }

int on_dict_event(PyDict_WatchEvent event, PyObject* d, PyObject*, PyObject*) {
  Watched* watched = ::ctl::watched();
  if (event == PyDict_EVENT_DEALLOCATED) {
    watched->versions.erase(d);
  } else if (uint64_t* v = watched->versions.find(d)) {
    *v = ++watched->last;  // called before the change: the number is the next state's
  }
  return 0;
}
}  // namespace
#endif

uint64_t dict_version(py::handle d) {
  if (!PyDict_Check(d.ptr())) return 0;
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(d.ptr())->ma_version_tag;
#else
  Watched* watched = ::ctl::watched();
  if (!watched) {
    watched = new Watched;
    process().dict_versions = watched;
    watched->id = PyDict_AddWatcher(on_dict_event);
    if (watched->id < 0) {
      PyErr_Clear();
      watched->id = -2;
    }
  }
  if (watched->id < 0) return 0;
  if (const uint64_t* v = watched->versions.find(d.ptr())) return *v;
  if (PyDict_Watch(watched->id, d.ptr()) < 0) {
    PyErr_Clear();
    return 0;
  }
  const uint64_t v = ++watched->last;
  watched->versions.insert(d.ptr(), v);
  return v;
#endif
}

bool is_builtin_function(py::handle f, const char* name) {
  if (!PyCFunction_Check(f.ptr())) return false;
  auto* cf = reinterpret_cast<PyCFunctionObject*>(f.ptr());
  if (std::strcmp(cf->m_ml->ml_name, name) != 0 || !cf->m_self || !PyModule_Check(cf->m_self)) return false;
  PyObject* builtins = current_builtins ? current_builtins : PyEval_GetBuiltins();
  return PyModule_GetDict(cf->m_self) == builtins;
}

PyObject* code_name(py::handle function) {
  if (!PyFunction_Check(function.ptr())) return nullptr;
  return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()))->co_name;
}

PyObject* referent(py::handle ref) {
  if (!ref) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  if (PyWeakref_GetRef(ref.ptr(), &o) < 0) throw py::error_already_set();
  Py_XDECREF(o);
  return o;
#else
  PyObject* o = PyWeakref_GetObject(ref.ptr());
  return o == Py_None ? nullptr : o;
#endif
}

bool iterates_and_slices_as(PyTypeObject* type, PyTypeObject* base) {
  return type->tp_iter == base->tp_iter && type->tp_as_mapping && base->tp_as_mapping &&
         type->tp_as_mapping->mp_subscript == base->tp_as_mapping->mp_subscript;
}

bool class_attribute(PyTypeObject* type, py::handle name, PyObject*& found) {
  found = nullptr;
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_CheckExact(mro)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyType_Check(PyTuple_GET_ITEM(mro, i))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // 3.12 keeps a static builtin type's namespace apart from tp_dict
#if PY_VERSION_HEX >= 0x030C0000
    py::object d = py::reinterpret_steal<py::object>(PyType_GetDict(t));
#else
    py::object d = py::reinterpret_borrow<py::object>(t->tp_dict);
#endif
    if (!d) continue;
    PyObject* v = PyDict_GetItemWithError(d.ptr(), name.ptr());
    if (v) {
      found = v;  // held by the class's namespace, which the class holds
      return true;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return true;
}

void ClassMemo::remember(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_CheckExact(mro)) return;
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  if (n > kMaxMro) return;
  Entry& e = slot(type);
  e.type = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!(e.stamps[i] = stamp(PyTuple_GET_ITEM(mro, i)))) return;
  e.n = n;
  e.type = type;
}

namespace {
// The classes whose calls go straight to their __init__: the class, its
// version tag when its __init__ was found to be that function (any change
// of the class or a base gives it another tag), the function (held by the
// class while the tag stands). Plain C++ data about borrowed pointers that
// are used only while the tag matches.
struct Direct {
  PyTypeObject* type;
  unsigned int tag;
  PyObject* init;
};
std::vector<Direct>* directs = nullptr;

}  // namespace

// A function that is gone takes the entries that name it as __init__ along:
// their classes are gone too (or, if one lives on, it is called through
// type.__call__). So the table holds the classes alive, not all ever made.
void detail::forget_direct_init(PyObject* init) {
  if (!directs) return;
  for (size_t i = directs->size(); i-- > 0;)
    if ((*directs)[i].init == init) {
      (*directs)[i] = directs->back();
      directs->pop_back();
    }
}

namespace {

// The class's __init__ when a call may go straight to it, else null.
PyObject* direct_init(PyTypeObject* tp) {
  Direct* d = nullptr;
  for (Direct& x : *directs)
    if (x.type == tp) d = &x;
  if (!d) return nullptr;
  if (d->tag && d->tag == tp->tp_version_tag) return d->init;
  d->tag = 0;
  if (Py_TYPE(tp) != &PyType_Type || tp->tp_new != PyBaseObject_Type.tp_new ||
      tp->tp_alloc != PyType_GenericAlloc || PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT))
    return nullptr;
  PyObject* name = PyUnicode_InternFromString("__init__");
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* init = _PyType_Lookup(tp, name);  // sets the tag where it can
  Py_DECREF(name);
  if (!init || Py_TYPE(init) != &FuncType) return nullptr;
  d->init = init;
  d->tag = tp->tp_version_tag;
  return d->tag ? init : nullptr;
}

// type.__call__(cls, *args, **kwargs), as the interpreter calls it.
PyObject* call_type(PyObject* cls, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  py::object tuple = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), args[i]);
  }
  py::object kwargs;
  if (nk) {
    kwargs = py::reinterpret_steal<py::object>(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t k = 0; k < nk; ++k)
      if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
  }
  return PyType_Type.tp_call(cls, tuple.ptr(), kwargs.ptr());
}

PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const size_t nk = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  PyObject* init = nargs + nk < 8 ? direct_init(tp) : nullptr;
  if (!init) return call_type(cls, args, nargs, kwnames);
  // object.__new__(cls), then __init__(obj, *args, **kwargs), as
  // type.__call__ does; __new__ itself, as some versions lay out the
  // instance's attributes there rather than in tp_alloc.
  py::object held_init = py::reinterpret_borrow<py::object>(init);
  PyObject* no_args = PyTuple_New(0);
  if (!no_args) return nullptr;
  PyObject* obj = tp->tp_new(tp, no_args, nullptr);
  Py_DECREF(no_args);
  if (!obj) return nullptr;
  PyObject* stack[8];
  stack[0] = obj;
  for (size_t i = 0; i < nargs + nk; ++i) stack[i + 1] = args[i];
  PyObject* r = func_vectorcall(init, stack, nargs + 1, kwnames);
  if (!r) {
    Py_DECREF(obj);
    return nullptr;
  }
  if (r != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    Py_DECREF(obj);
    return nullptr;
  }
  Py_DECREF(r);
  return obj;
}
}  // namespace

void direct_construction(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return;
  auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (tp->tp_vectorcall) return;
  if (!directs) directs = new std::vector<Direct>;
  // A class made again (a reload) at the address of one gone takes its entry.
  Direct* d = nullptr;
  for (Direct& x : *directs)
    if (x.type == tp) d = &x;
  if (!d) {
    directs->push_back({tp, 0, nullptr});
    d = &directs->back();
  }
  d->tag = 0;
  if (direct_init(tp))
    tp->tp_vectorcall = class_vectorcall;
  else
    *d = directs->back(), directs->pop_back();  // a class called as any other
}

}  // namespace ctl

