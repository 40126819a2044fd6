#!/bin/sh
# Installs what is missing, builds the Debian packages and installs them with
# apt: control, and off the robot (where the build needed a stand-in) also
# control-standins. `apt remove control control-standins` takes them away.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
set -- $(./scripts/package.sh)
[ -n "$(ls build/standins 2>/dev/null)" ] || set -- "$1"
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "$@"
