// The shared layer of every control module. Its rules, which all modules
// follow (extend this layer rather than work around it), are in README.md
// beside this header.
#pragma once

// The layer by concern; a module includes this header only.
#include "platform.h"   // what one compiler or C library has
#include "binding.h"    // functions bound like a def: Param, Call, make_function
#include "module.h"     // CTL_MODULE, Module, ClassBuilder, imports
#include "python.h"     // the interpreter's semantics: compare, print, raise, cleanup
#include "driving.h"    // a call that drives the robot: its stop, SIGTERM and SIGHUP
#include "internals.h"  // what the interpreter keeps private
