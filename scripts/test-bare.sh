#!/bin/sh
# Runs the README's commands as a learner meets them on a fresh Debian 12
# machine: a fresh copy of the bare root (scripts/make-root-bare.sh) in a
# scratch folder, removed afterwards, with a user "learner" who has sudo and
# this checkout's files (tracked and new, no builds) in ~learner/control,
# owned by the learner. There, as the learner:
#   ./scripts/demo.sh      before the install: apt installs what it needs
#   ./scripts/install.sh   the Debian packages built and installed
#   ./scripts/test.sh      every test (arguments go to pytest)
#   ./scripts/demo.sh      after the install
# and no file of the checkout may then belong to anyone but the learner.
# CTL_BARE_USER=root runs them as root instead, in the learner's checkout;
# CTL_BARE_TEST_FIRST=1 runs test.sh before install.sh instead of after.
#
# The root is entered with chroot in private mount and process namespaces,
# the host's /dev and /sys. Steps that install run with the host's network
# (apt's downloads are kept in $CTL_ROOT_CACHE/bare-debs between runs, so a
# later run fetches nothing again, but every install step still runs); the
# tests and the demo then run in a network namespace of their own, loopback
# only, as the Debian 13 suite does (test.sh's own install step, first, with
# the network, since it would find the test tools missing).
set -e
cd "$(dirname "$0")/.."
SRC="$PWD"
./scripts/install-deps.sh debootstrap >&2
BASE="$(./scripts/make-root-bare.sh)"
CACHE="${CTL_ROOT_CACHE:-/var/cache/control-ci}"
DEBS="$CACHE/bare-debs"
AS="${CTL_BARE_USER:-learner}"
mkdir -p "$DEBS/partial"
# apt locks the folder: a run beside another one downloads into its own copy.
exec 8>"$CACHE/.lock-bare-debs"
flock -n 8 || DEBS=""

WORK="$(mktemp -d "${TMPDIR:-/var/tmp}/control-bare.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
ROOT="$WORK/root"
echo "copying the bare root into $ROOT"
cp -a "$BASE" "$ROOT"
cp /etc/resolv.conf /etc/hosts "$ROOT/etc/"
chroot "$ROOT" useradd -m -s /bin/bash learner
echo "learner ALL=(ALL) NOPASSWD: ALL" >"$ROOT/etc/sudoers.d/learner"
chmod 440 "$ROOT/etc/sudoers.d/learner"
mkdir "$ROOT/home/learner/control"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$ROOT/home/learner/control"
chroot "$ROOT" chown -R learner:learner /home/learner/control

# Runs shell commands as $AS in ~learner/control; "net" gives them the host's
# network, "lo" a loopback of their own.
step() {
  net="$1"; shift
  echo "--- $AS: $* ($(date -u +%H:%M:%S))"
  unshare $( [ "$net" = lo ] && echo --net ) --mount --pid --fork --mount-proc="$ROOT/proc" sh -ec '
    ROOT="$1" NET="$2" AS="$3" DEBS="$4" CMD="$5"
    [ "$NET" = net ] || ip link set lo up
    mount --rbind /dev "$ROOT/dev"
    mount --rbind /sys "$ROOT/sys"
    [ -z "$DEBS" ] || mount --bind "$DEBS" "$ROOT/var/cache/apt/archives"
    if [ "$AS" = root ]; then
      RUN="" H=/root
    else
      RUN="runuser -u $AS --" H="/home/$AS"
    fi
    # Not exec: the first process of the namespace ignores signals it has no
    # handler for, and xvfb-run waits for one from the X server.
    chroot "$ROOT" $RUN /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      HOME="$H" USER="$AS" LANG=C.UTF-8 CI="${CI:-}" sh -ec "cd /home/learner/control; $CMD"
  ' sh "$ROOT" "$net" "$AS" "$DEBS" "$*"
}

T0=$(date +%s)
step net ./scripts/demo.sh
if [ -n "$CTL_BARE_TEST_FIRST" ]; then
  step net ./scripts/install-deps.sh --tests
  step lo ./scripts/test.sh "$@"
  step net ./scripts/install.sh
else
  step net ./scripts/install.sh
  step net ./scripts/install-deps.sh --tests
  step lo ./scripts/test.sh "$@"
fi
step lo ./scripts/demo.sh
left="$(find "$ROOT/home/learner/control" ! -user "$(stat -c %u "$ROOT/home/learner")" | head)"
if [ -n "$left" ]; then
  echo "$0: files in the learner's checkout that the learner does not own:" >&2
  echo "$left" >&2
  exit 1
fi
echo "fresh Debian 12 as $AS: all steps passed in $(( ($(date +%s) - T0) / 60 )) min"
