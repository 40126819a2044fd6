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

// The layer by concern; a module includes this header only.
#include "platform.h"   // what one compiler or C library has
#include "binding.h"    // functions bound like a def: Param, Call, make_function
#include "module.h"     // CTL_MODULE, Module, ClassBuilder, imports
#include "python.h"     // the interpreter's semantics: compare, print, raise, cleanup
#include "driving.h"    // a call that drives the robot: its stop, SIGTERM and SIGHUP
#include "internals.h"  // what the interpreter keeps private
