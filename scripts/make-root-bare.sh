#!/bin/sh
# Makes a bare Debian 12 ("bookworm") amd64 root, as a learner's fresh machine
# is before anything of ours: debootstrap's minbase and sudo, nothing else.
# Made once per machine in a cache folder outside the checkout,
# $CTL_ROOT_CACHE/bookworm-amd64-bare (default /var/cache/control-ci), and
# never changed afterwards: scripts/test-bare.sh works on a fresh copy of it.
# The stamp is written only when the root is complete. Prints the root's path
# on standard output, all else on standard error. The archive is the one this
# machine's apt uses (CTL_DEBIAN_MIRROR overrides).
set -e
exec 3>&1 1>&2
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
ROOT="$CTL_CACHE/bookworm-amd64-bare"
STAMP="bookworm amd64 minbase sudo"
cache_lock 9 bookworm-amd64-bare
if ! stamped "$ROOT/.ctl-complete" "$STAMP"; then
  command -v debootstrap >/dev/null || {
    echo "$0: needs debootstrap (apt-get install debootstrap)"; exit 1; }
  . ./scripts/debian-mirror.sh
  echo "making the bare Debian 12 root in $ROOT (once per machine)"
  NEW="$ROOT.new"
  rm -rf "$ROOT" "$NEW"
  debootstrap --variant=minbase --include=sudo bookworm "$NEW" "$MIRROR"
  # No services start inside.
  printf '#!/bin/sh\nexit 101\n' >"$NEW/usr/sbin/policy-rc.d"
  chmod +x "$NEW/usr/sbin/policy-rc.d"
  rm -f "$NEW"/var/cache/apt/archives/*.deb
  echo "$STAMP" >"$NEW/.ctl-complete"
  mv "$NEW" "$ROOT"
fi
echo "$ROOT" >&3
