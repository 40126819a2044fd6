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
}  // namespace ctl
