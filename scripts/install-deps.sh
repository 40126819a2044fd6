#!/bin/sh
# Installs, from Debian's archive, what the package needs to be built,
# packaged and run (scripts/lib.sh's list), and the packages named as
# arguments; with --tests first, what the tests need besides. apt runs as
# root: through sudo when the user is not root, once nobody else holds its
# lock. Its progress shows on one line; its output only when it fails. What
# it installs of the project's list is marked as installed automatically, so
# that `sudo apt autoremove` takes it away again once nothing needs it (the
# control package keeps the libraries it imports).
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
# The estimate only where it fits: a machine still without most of the
# package's own list (one small package takes seconds).
n=0 run=0
for p in $(ctl_pkgs run); do
  run=$((run + 1))
  case " $missing " in *" $p "*) n=$((n + 1)) ;; esac
done
est=""; [ $((n * 2)) -lt $run ] || est=" (the first time 15 minutes or more)"
echo "installing with apt$est:$missing"
[ -z "$SUDO" ] || sudo_first
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
# apt's status lines (APT::Status-Fd) feed the progress line. sudo clears
# the environment: the frontend goes through env.
APT="$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -qq -o APT::Status-Fd=1"
if ! { apt_step "apt: package lists" "$LOG" $APT update &&
       apt_step "apt: installing" "$LOG" $APT install -y --no-install-recommends $missing &&
       { [ -z "$ours" ] || apt_step "" "$LOG" $SUDO apt-mark auto $ours; }; }; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
