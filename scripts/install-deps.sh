#!/bin/sh
# Installs, from Debian's archive, what the build, the packages, the demo and
# the tests need, and the packages named as arguments.
set -e
PKGS="cmake g++ make pybind11-dev python3-dev python3-pybind11
python3-numpy python3-opencv python3-pil python3-pyzbar libzbar0
python3-serial python3-sklearn python3-pandas python3-pyaudio python3-pygame
python3-requests python3-joblib python3-pytest python3-skimage
opencv-data xvfb xauth xdotool
python3-onnx fonts-dejavu-core lame openssl python3-pytest-xdist
dpkg-dev python3-venv python3-setuptools python3-wheel"
# The list alone, for a script that installs it elsewhere (the Debian 13 root).
if [ "$1" = --list ]; then echo $PKGS; exit 0; fi
missing=""
for p in $PKGS "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
