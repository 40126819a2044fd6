// Platform code: the personality routine that lets glibc's forced unwind
// pass our frames at exit, the C stack's floor, and a rename that replaces
// nothing.
#include "detail.h"

#include <cerrno>
#include <cstring>
#include <string>

// The forced unwind below exists with glibc and libstdc++ only, and there
// the personality routine can be wrapped; ARM's EHABI has another
// personality interface and keeps the plain one.
#if defined(__GLIBC__) && defined(__GLIBCXX__) && defined(__GNUC__) && (!defined(__arm__) || defined(__aarch64__))
#define CTL_WRAP_PERSONALITY 1
#include <dlfcn.h>
#include <unwind.h>
#endif
#if defined(__GLIBC__)
#include <pthread.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <stdio.h>
#endif

// A daemon thread still inside a package call when the interpreter exits is
// ended by glibc's forced unwind from the GIL wait, without the GIL. A
// Python function's C frames have nothing to clean up then; ours would run
// destructors that drop references (and free objects) beside the main
// thread's finalisation, which crashes now and then. So every C++ frame of
// this library gets this personality: while the interpreter is finalising,
// a forced unwind passes our frames the way it passes the interpreter's.
// Without glibc's forced unwind there is nothing to wrap.
#if defined(CTL_WRAP_PERSONALITY)
extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* ue,
    _Unwind_Context* ctx) {
  using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                              _Unwind_Exception*, _Unwind_Context*);
  // A C function pointer: safe as a static.
  static const Personality real =
      reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
  if ((actions & _UA_FORCE_UNWIND) && ctl::finalizing()) return _URC_CONTINUE_UNWIND;
  if (!real) return _URC_FATAL_PHASE1_ERROR;
  return real(version, actions, cls, ue, ctx);
}
#endif

namespace ctl {
namespace detail {

namespace {

// The lowest usable address of this thread's stack, found once per thread;
// null where the platform does not tell (the recursion limit alone then
// guards the stack).
const char* stack_floor() {
  thread_local const char* floor = nullptr;
  thread_local bool known = false;
  if (!known) {
    known = true;
    const char* low = nullptr;
    size_t size = 0;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char*>(addr);
      pthread_attr_destroy(&attr);
    }
#elif defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = reinterpret_cast<const char*>(lo);
    size = static_cast<size_t>(hi - lo);
#endif
    if (low) {
      // Keep a quarter of a small stack, 256 KiB of a normal one, for the
      // libraries (OpenCV, GUI toolkits) that a body calls into.
      size_t reserve = size / 4 < (256u << 10) ? size / 4 : (256u << 10);
      floor = low + reserve;
    }
  }
  return floor;
}

}  // namespace

// Measured at the frame's own address. A local's address would do only
// while locals live on the stack: AddressSanitizer's use-after-return
// detection moves them to a "fake stack" on the heap, far below the floor.
bool stack_short() {
  const char* floor = stack_floor();
  if (!floor) return false;
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<const char*>(__builtin_frame_address(0)) < floor;
#elif defined(_MSC_VER)
  return static_cast<const char*>(_AddressOfReturnAddress()) < floor;
#else
  char here;
  return &here < floor;
#endif
}

}  // namespace detail

// Linux's renameat2 through its system call (older C libraries lack the
// wrapper; the flag's value is the kernel's), macOS's renamex_np.
bool rename_noreplace(py::handle from, py::handle to) {
  py::object os = py::module_::import("os");
  const std::string a = py::bytes(os.attr("fsencode")(from));
  const std::string b = py::bytes(os.attr("fsencode")(to));
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos)
    raise(PyExc_ValueError, "embedded null byte");
  int rc = -1;
  errno = ENOSYS;
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  rc = static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kNoReplace));
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  rc = renamex_np(a.c_str(), b.c_str(), RENAME_EXCL);
#endif
  if (rc == 0) return true;
  const int err = errno;
  // No such call (an old kernel), or a file system that cannot keep from
  // replacing.
  if (err == ENOSYS || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) return false;
  raise(py::handle(PyExc_OSError)(err, std::strerror(err), from, py::none(), to));
}

}  // namespace ctl
