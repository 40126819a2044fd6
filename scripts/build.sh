#!/bin/sh
# Configures and builds the package into build/ (build/python, build/standins),
# as the checkout's owner (scripts/owner.sh).
set -e
cd "$(dirname "$0")/.."
. ./scripts/owner.sh
as_owner cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
as_owner cmake --build build -j"$(nproc)"
