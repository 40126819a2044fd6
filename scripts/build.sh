#!/bin/sh
# Configures and builds the package into build/ (build/python, build/standins),
# as the checkout's owner (scripts/owner.sh). Its progress shows on one line;
# CMake's and the compiler's output only when the build fails.
set -e
cd "$(dirname "$0")/.."
. ./scripts/owner.sh
. ./scripts/lib.sh
build() {
  as_owner cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 &&
    as_owner cmake --build build -j"$(nproc)"
}
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
if ! run_progress "building control" "$LOG" build; then
  cat "$LOG" >&2
  echo "$0: the build failed (above)" >&2
  exit 1
fi
