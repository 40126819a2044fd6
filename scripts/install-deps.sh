#!/bin/sh
# Installs, from Debian's archive, what the package needs to be built,
# packaged and run, and the packages named as arguments; with --tests first,
# what the tests need besides. apt runs as root: through sudo when the user
# is not root. Its output is shown only when it fails.
set -e
PKGS="cmake g++ make pybind11-dev python3-dev python3-pybind11
python3-numpy python3-opencv python3-pil python3-pyzbar libzbar0
python3-serial python3-sklearn python3-pandas python3-pyaudio python3-pygame
python3-requests python3-joblib python3-pytest python3-skimage
opencv-data xvfb xauth xdotool
python3-onnx fonts-dejavu-core lame openssl python3-pytest-xdist
dpkg-dev python3-venv python3-setuptools python3-wheel"
# Of those, what only the tests use: the virtual display and the mouse, the
# tools that make their fixtures (a photo, ONNX networks, MP3s, certificates),
# and pip's road into a virtual environment.
TESTS=" python3-pytest python3-pytest-xdist python3-skimage xvfb xauth xdotool
 python3-onnx lame openssl python3-venv python3-setuptools python3-wheel "
# The whole list, for a script that installs it elsewhere (the other roots).
if [ "$1" = --list ]; then echo $PKGS; exit 0; fi
WANT=""
if [ "$1" = --tests ]; then
  shift
  WANT="$PKGS"
else
  for p in $PKGS; do
    case "$TESTS" in *[[:space:]]$p[[:space:]]*) ;; *) WANT="$WANT $p" ;; esac
  done
fi
missing=""
for p in $WANT "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0
SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || {
    echo "$0: installing needs root: run it as root, or install sudo" >&2; exit 1; }
  SUDO=sudo
fi
echo "installing with apt (the first time takes some minutes):$missing"
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
# sudo clears the environment: the frontend goes through env.
if ! { $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive \
       apt-get install -y -qq --no-install-recommends $missing; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
