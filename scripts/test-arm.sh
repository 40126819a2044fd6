#!/bin/sh
# Cross-builds the package for armhf or arm64 (scripts/arm-build.sh) and runs
# tests on that build under user-mode emulation, in Debian 12's ARM
# interpreter (build-<arch>/bin/python3) under a virtual display: first every
# module's import and a window, then pytest with the given arguments, or by
# default the set that fits CI's time (see the README's Platforms section).
#
#   scripts/test-arm.sh armhf|arm64 [pytest args]
set -e
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
arm_arch "$1" "[pytest args]"
shift
# The host's side too: the emulator, the root maker and the cross compilers.
./scripts/install-deps.sh qemu-user-static debootstrap g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
./scripts/arm-build.sh "$ARCH"

B="build-$ARCH"
PY="$PWD/$B/bin/python3"
use_build "$B"
# Emulation runs 5 to 15 times slower: the tests' time limits stretch.
export CTL_TIME_SCALE="${CTL_TIME_SCALE:-15}"

# A window too: the emulator must find the ARM Qt's plugins in the root.
echo "== $ARCH: every module's import, a window" >&2
xvfb-run -a "$PY" -P -c '
import importlib, os, sys
mods = sorted(f.split(".")[0] for f in os.listdir(sys.argv[1]) if f.endswith(".so"))
for m in mods:
    importlib.import_module("control." + m)
print("imported:", " ".join(mods))
import cv2
cv2.namedWindow("emulated")
cv2.destroyAllWindows()
print("window: shown")
' "$PWD/$B/python/control"

[ $# -gt 0 ] || set -- tests/test_core.py tests/test_unique.py tests/test_unique_robust.py \
  tests/test_gpio_chassis.py tests/test_mlearn.py tests/test_mlearn_pictures.py
echo "== $ARCH: pytest $*" >&2
run_pytest exec "$PY" "$@"
