#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs every test (a shorter fuzz among them) against it.
# Extra arguments go to pytest, e.g. tests/test_fuzz.py for the fuzz alone.
set -e
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
./scripts/install-deps.sh --tests
B=build-asan
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -fno-omit-frame-pointer $SAN" \
  -DCMAKE_MODULE_LINKER_FLAGS="$SAN" >/dev/null
cmake --build "$B" -j"${CTL_SAN_JOBS:-$(nproc)}"

# The interpreter is not instrumented: the runtime comes first, and the C++
# library with it so that its exceptions and allocations are the ones seen.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The interpreter's own allocations would swamp leak reports; every object
# goes through malloc so that a freed one is caught when used.
# Reports go to files, since vocal sends standard error to the null device;
# they are shown at the end. Suppressed: a library's own fault, narrowly.
# Use-after-return is detected, as GCC 14's runtime does by default (locals
# then live on a fake stack on the heap).
LOGS="$PWD/$B/sanitizer-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:halt_on_error=1:abort_on_error=1:log_path=$LOGS/asan:suppressions=$PWD/scripts/asan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan"
export PYTHONMALLOC=malloc
# Instrumented frames are several times larger: a test that recurses a
# thousand levels deep through the package needs a larger stack to mean
# what it means in the normal build.
ulimit -s 65536 2>/dev/null || true
export CTL_FUZZ_SECONDS="${CTL_FUZZ_SECONDS:-150}"
export CTL_FUZZ_TIMEOUT_SCALE="${CTL_FUZZ_TIMEOUT_SCALE:-4}"
# The instrumented build runs several times slower, and the workers share the
# cores: time limits stretch as they do under emulation.
export CTL_TIME_SCALE="${CTL_TIME_SCALE:-4}"
use_build "$B"
status=0
run_pytest /usr/bin/python3 "$@" || status=$?
if [ -n "$(ls "$LOGS")" ]; then
  echo "sanitizer reports:" >&2
  cat "$LOGS"/* >&2
  status=1
fi
exit $status
