#!/bin/sh
# Installs, from Debian's archive, what the package needs to be built,
# packaged and run (scripts/lib.sh's list), and the packages named as
# arguments; with --tests first, what the tests need besides. apt runs as
# root: through sudo when the user is not root, once nobody else holds its
# lock. Its progress shows on one line; its output only when it fails. What
# it installs of the project's list is marked as installed automatically, so
# that `sudo apt autoremove` takes it away again once nothing needs it (the
# control package keeps the libraries it imports): by apt itself, as it
# installs them (--mark-auto; apt writes the marks before dpkg runs), so that
# a failure or a Ctrl-C part-way leaves none of them marked as installed by
# hand. The other packages named are installed by hand, in a step of their
# own. sudo asks at most once, at the start (lib.sh's sudo_first).
set -e
. "$(dirname "$0")/lib.sh"
WANT="$(ctl_pkgs run)"
if [ "$1" = --tests ]; then
  shift
  WANT="$(ctl_pkgs all)"
fi
missing="" ours="" others=""
for p in $WANT "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  case " $missing " in *" $p "*) continue ;; esac
  missing="$missing $p"
  case " $(ctl_pkgs all) " in *" $p "*) ours="$ours $p" ;; *) others="$others $p" ;; esac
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
est=""; [ $((n * 2)) -lt $run ] || est=", 15 minutes or more"
# One line: the names where they fit, else how many of ours and what for.
line="installing with apt:$missing$est"
if [ ${#line} -gt 79 ] && [ -n "$ours" ]; then
  k=0 forrun="" fortests=""
  for p in $ours; do
    k=$((k + 1))
    case "$CTL_PKGS_TESTS" in *[[:space:]]$p[[:space:]]*) fortests=1 ;; *) forrun=1 ;; esac
  done
  case "$forrun$fortests" in
    11) what="for control and its tests" ;;
    1) [ -n "$forrun" ] && what="to build and run control" || what="for control's tests" ;;
  esac
  line="installing with apt: $k packages $what${others:+, and$others}$est"
fi
echo "$line"
[ -z "$SUDO" ] || sudo_first
LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
# apt's status lines (APT::Status-Fd) feed the progress line. sudo clears
# the environment: the frontend goes through env.
APT="$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -qq -o APT::Status-Fd=1"
if ! { apt_step "apt: package lists" "$LOG" $APT update &&
       { [ -z "$ours" ] ||
         apt_step "apt: installing" "$LOG" $APT install -y --no-install-recommends --mark-auto $ours; } &&
       { [ -z "$others" ] ||
         apt_step "apt: installing${ours:+ the rest}" "$LOG" $APT install -y --no-install-recommends $others; }; }; then
  cat "$LOG" >&2
  echo "$0: apt failed (above)" >&2
  exit 1
fi
