#!/bin/sh
# Cross-builds the package for armhf or arm64 into build-<arch>/ (same layout
# as build/: python/, standins/, testext/), with Debian's cross compilers and
# the ARM root of scripts/arm-root.sh as sysroot. Also writes
# build-<arch>/bin/python3: the root's interpreter under user-mode emulation,
# started so that sys.executable is this wrapper and child interpreters start
# the same way.
#
#   scripts/arm-build.sh armhf|arm64
set -e
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
arm_arch "$1"
ROOT="$(./scripts/arm-root.sh "$ARCH")"
B="$PWD/build-$ARCH"
mkdir -p "$B/bin"

cc -O2 -o "$B/bin/nostatx" scripts/nostatx.c
QEMU_BIN="$(command -v "$QEMU")" || {
  echo "$0: needs $QEMU (apt-get install qemu-user-static)" >&2; exit 1; }
cat >"$B/bin/python3" <<WRAP
#!/bin/sh
# Debian 12's Python 3.11 for $ARCH under user-mode emulation (made by
# scripts/arm-build.sh). Paths resolve in $ROOT first, then on the host.
exec "$B/bin/nostatx" -L "$ROOT" "$QEMU_BIN" -L "$ROOT" -0 "$B/bin/python3" "$ROOT/usr/bin/python3.11" "\$@"
WRAP
chmod +x "$B/bin/python3"

cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/arm-toolchain.cmake" \
  -DCTL_ARM_ARCH="$ARCH" -DCTL_ARM_ROOT="$ROOT" \
  -DPython_EXECUTABLE="$B/bin/python3" -DPython_INCLUDE_DIR="$ROOT/usr/include/python3.11" >/dev/null
cmake --build "$B" -j"$(nproc)"
