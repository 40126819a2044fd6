#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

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
// The object a weak reference refers to, or null once it has gone: only to
// be compared with, no reference is kept.
PyObject* referent(py::handle ref);

// Readies a str for reading its code points in place (PyUnicode_KIND and
// _DATA): every str is ready from 3.12 on, and the call is deprecated there.
inline void ready_text(py::handle s) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s.ptr()) < 0) throw py::error_already_set();
#else
  (void)s;
#endif
}

// ---- classes, read without running script code ----
// Whether instances of type read and set attributes through the
// interpreter's generic access (object's __getattribute__ and __setattr__).
inline bool generic_attributes(PyTypeObject* type) {
  return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr;
}
// Whether v is a descriptor: its type has __get__ or __set__.
inline bool is_descriptor(PyObject* v) { return Py_TYPE(v)->tp_descr_get || Py_TYPE(v)->tp_descr_set; }
// Whether instances of type iterate and take subscripts with base's own
// slots (a subclass that overrides neither).
bool iterates_and_slices_as(PyTypeObject* type, PyTypeObject* base);
// `name` along type's MRO as the interpreter finds a class attribute, with
// nothing called: `found` is the entry of the first class whose namespace
// holds it (borrowed), or null. False where the MRO is not a tuple of
// classes. Errors of a lookup are thrown.
bool class_attribute(PyTypeObject* type, py::handle name, PyObject*& found);

// Classes lately found to have a property that lasts while each class of
// their MRO stays as it is (its namespace unchanged). Each class of the MRO
// is named by a number: its namespace's dict_version for a class made at run
// time, its address for an immutable static one. Plain numbers: a class is
// compared by address, never followed or held. A few classes at a time.
class ClassMemo {
 public:
  // Whether type was remembered and nothing of its MRO has changed since.
  bool holds(PyTypeObject* type) const {
    const Entry& e = slot(type);
    PyObject* mro = type->tp_mro;
    if (e.type != type || !mro || PyTuple_GET_SIZE(mro) != e.n) return false;
    for (Py_ssize_t i = 0; i < e.n; ++i)
      if (stamp(PyTuple_GET_ITEM(mro, i)) != e.stamps[i]) return false;
    return true;
  }
  // Remembers type as it is now (where its MRO can be named in numbers).
  void remember(PyTypeObject* type);

 private:
  static constexpr Py_ssize_t kMaxMro = 8;
  struct Entry {
    const PyTypeObject* type = nullptr;
    Py_ssize_t n = 0;
    uint64_t stamps[kMaxMro] = {};
  };
  // The number of one class's state (the low bit tells the two kinds
  // apart), 0 where there is none.
  static uint64_t stamp(PyObject* t) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(t);
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) return tp->tp_dict ? dict_version(tp->tp_dict) << 1 : 0;
    return tp->tp_flags & Py_TPFLAGS_IMMUTABLETYPE ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tp)) << 1 | 1
                                                   : 0;
  }
  static size_t index(const PyTypeObject* tp) {
    return static_cast<size_t>((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tp)) * 0x9E3779B97F4A7C15ull) >> 60);
  }
  const Entry& slot(const PyTypeObject* tp) const { return entries_[index(tp)]; }
  Entry& slot(const PyTypeObject* tp) { return entries_[index(tp)]; }
  Entry entries_[16];
};
}  // namespace ctl
