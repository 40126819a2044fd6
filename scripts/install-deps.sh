#!/bin/sh
# Installs, from Debian's archive, what the package needs to be built,
# packaged and run (scripts/lib.sh's list), and the packages named as
# arguments; with --tests first, what the tests need besides. apt runs as
# root: through sudo when the user is not root. Its output is shown only when
# it fails. What it installs of the project's list is marked as installed
# automatically, so that `sudo apt autoremove` takes it away again once
# nothing needs it (the control package keeps the libraries it imports).
set -e
. "$(dirname "$0")/lib.sh"
WANT="$(ctl_pkgs run)"
if [ "$1" = --tests ]; then
  shift
  WANT="$(ctl_pkgs all)"
fi
missing="" ours=""
for p in $WANT "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  missing="$missing $p"
  case " $(ctl_pkgs all) " in *" $p "*) ours="$ours $p" ;; esac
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
       apt-get install -y -qq --no-install-recommends $missing &&
       { [ -z "$ours" ] || $SUDO apt-mark auto $ours; }; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
