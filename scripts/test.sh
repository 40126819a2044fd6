#!/bin/sh
# Installs what is missing (the test tools among it), builds, and runs every
# test under a virtual display; all but apt as the checkout's owner
# (scripts/owner.sh).
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
. ./scripts/owner.sh
. ./scripts/lib.sh
# Importing fileio and vocal needs the data root (README, Quick start): made,
# as there, for the one who runs the tests when it is missing; before the
# build, while apt's sudo still needs no password again.
DATA=/home/pi/class
if [ ! -d "$DATA" ]; then
  echo "making the data root $DATA for the tests (README, Quick start)"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO mkdir -p "$DATA"
  $SUDO chown "$(as_owner id -u):$(as_owner id -g)" "$DATA"
fi
./scripts/build.sh
use_build build
run_pytest as_owner exec /usr/bin/python3 "$@"
