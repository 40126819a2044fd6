#!/bin/sh
# Installs what the package needs to be built and run, builds the Debian
# packages and installs them with apt: control, and off the robot (where the
# build needed a stand-in) also control-standins. All but apt runs as the
# checkout's owner (scripts/owner.sh). The build's and apt's progress shows
# on one line each; their output only when they fail.
# `sudo apt remove control control-standins` takes them away, and then
# `sudo apt autoremove` what was installed for them. sudo asks at most once,
# here at the start, however long apt and the build take (lib.sh's
# sudo_first).
set -e
cd "$(dirname "$0")/.."
. ./scripts/owner.sh
. ./scripts/lib.sh
SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || {
    echo "$0: installing needs root: run it as root, or install sudo" >&2; exit 1; }
  SUDO=sudo
  sudo_first
fi
./scripts/install-deps.sh
# Outside the checkout, where apt's own user can read the files.
OUT="$(as_owner mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
chmod 755 "$OUT"
./scripts/build.sh
if ! debs="$(as_owner env CTL_PACKAGE_NO_BUILD=1 ./scripts/package.sh "$OUT" 2>"$OUT/package.log")"; then
  cat "$OUT/package.log" >&2
  echo "$0: making the packages failed (above)" >&2
  exit 1
fi
set -- $debs
[ -n "$(ls build/standins 2>/dev/null)" ] || set -- "$1"
echo "installing with apt: $(for d in "$@"; do basename "$d"; done | tr '\n' ' ')"
[ -z "$SUDO" ] || sudo_first
LOG="$OUT/apt.log"
if ! apt_step "apt: installing" "$LOG" $SUDO env DEBIAN_FRONTEND=noninteractive \
       apt-get install -y -qq -o APT::Status-Fd=1 --reinstall "$@"; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
# Next, what of the quick start's data root is still missing, if anything.
DATA=/home/pi/class
gone=""
for d in "" picture/ model/ camera_pos/; do
  { as_owner test -d "$DATA/$d" && as_owner test -w "$DATA/$d"; } || gone="$gone $DATA/$d"
done
as_owner test -f "$DATA/model/face_0.xml" || gone="$gone $DATA/model/face_0.xml"
case "$gone" in
  "") echo "control is installed. Next (README, Quick start): python3 examples/numerals.py" ;;
  " $DATA/ "*) echo "control is installed. Next (README, Quick start): the data root, then: python3 examples/numerals.py" ;;
  *) echo "control is installed. Next (README, Quick start): the data root (missing:$gone), then: python3 examples/numerals.py" ;;
esac
