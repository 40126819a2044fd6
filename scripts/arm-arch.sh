# Sourced by the ARM scripts with the architecture as $1: sets ARCH, the
# cross toolchain's TRIPLET and the user-mode emulator QEMU, or stops with
# the usage line.
ARCH="$1"
case "$ARCH" in
  armhf) TRIPLET=arm-linux-gnueabihf QEMU=qemu-arm-static ;;
  arm64) TRIPLET=aarch64-linux-gnu QEMU=qemu-aarch64-static ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac
