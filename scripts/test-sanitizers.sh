#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs the tests against that build: the whole suite by
# default (its fuzz test with a shorter budget), or the pytest arguments given,
# e.g. ./scripts/test-sanitizers.sh tests/test_core.py tests/test_fuzz.py
#
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded, with the C++ runtime beside it. Leak detection is off: the
# interpreter's own allocations at exit would swamp it (tests/test_leaks.py
# watches our leaks). Any report ends the run with an error.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD="$PWD/build-sanitize"
FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

ASAN_LIB=$(g++ -print-file-name=libasan.so)
CXX_LIB=$(g++ -print-file-name=libstdc++.so)
export LD_PRELOAD="$ASAN_LIB $CXX_LIB"
# Reports go to files: a module may send descriptor 2 to the null device.
REPORTS="$BUILD/reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_odr_violation=0:log_path=$REPORTS/asan:suppressions=$PWD/scripts/asan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export PYTHONMALLOC=malloc
export CONTROL_BUILD="$BUILD"
export PYTHONPATH="$BUILD/python:$BUILD/standins"
export SDL_AUDIODRIVER=dummy
export FUZZ_SECONDS="${FUZZ_SECONDS:-120}"
if [ "$#" -eq 0 ]; then set -- tests; fi
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -P -m pytest -p no:cacheprovider "$@" || status=$?
if [ -n "$(ls -A "$REPORTS")" ]; then
  cat "$REPORTS"/*
  echo "sanitizer reports above (kept in $REPORTS)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
