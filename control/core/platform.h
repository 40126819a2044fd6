#pragma once
// What only one compiler or C library has, as the modules see it.

#include <pybind11/pybind11.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace ctl {
// What glibc throws through a thread it ends (libstdc++'s forced unwind).
// Elsewhere there is no such unwind, and this type is never thrown.
#if defined(__GLIBCXX__)
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};
#endif

// Renames `from` (a path, str or bytes) to `to` unless `to` is there, in one
// step that needs no new inode, as os.rename does otherwise. False where the
// system or the file system has no such rename; any other failure raises
// the OSError os.rename would (FileExistsError when `to` is there).
bool rename_noreplace(pybind11::handle from, pybind11::handle to);
}  // namespace ctl
