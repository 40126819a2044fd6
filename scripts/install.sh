#!/bin/sh
# Installs what the package needs to be built and run, builds the Debian
# packages and installs them with apt: control, and off the robot (where the
# build needed a stand-in) also control-standins. All but apt runs as the
# checkout's owner (scripts/owner.sh).
# `sudo apt remove control control-standins` takes them away.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
. ./scripts/owner.sh
# Outside the checkout, where apt's own user can read the files.
OUT="$(as_owner mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
chmod 755 "$OUT"
set -- $(as_owner ./scripts/package.sh "$OUT")
[ -n "$(ls build/standins 2>/dev/null)" ] || set -- "$1"
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
echo "installing with apt: $(for d in "$@"; do basename "$d"; done | tr '\n' ' ')"
LOG="$OUT/apt.log"
if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$@" >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
echo "control is installed. Next (README, Quick start): the data root, then: python3 examples/numerals.py"
