#!/bin/sh
# Makes a Debian 13 ("trixie") amd64 root file system with what the build, the
# demo and the tests need, once per machine, in a cache folder outside the
# checkout: $CTL_ROOT_CACHE/trixie-amd64 (default /var/cache/control-ci).
# Run again, it only adds what the package list gained since. Each stage
# writes its stamp only when complete, so an interrupted making is redone.
# Prints the root's path on standard output, all else on standard error.
# The archive is the one this machine's apt uses (CTL_DEBIAN_MIRROR overrides).
set -e
exec 3>&1 1>&2
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
ROOT="$CTL_CACHE/trixie-amd64"
# One making at a time on a machine.
cache_lock 9 trixie-amd64

# Trixie has no pyzbar: Debian 12's (pure Python) is unpacked into the root,
# over trixie's zbar library (renamed libzbar0t64). Python 3.13 has no audioop.
# iproute2 brings up the loopback of the tests' own network namespace.
FROM_12="python3-pyzbar"
PKGS="$(ctl_pkgs all | tr ' ' '\n' | grep -vx -e python3-pyzbar -e libzbar0 | tr '\n' ' ')"
PKGS="${PKGS}libzbar0t64 python3-audioop-lts iproute2"

# Runs a command in the root, with a private /tmp.
export DEBIAN_FRONTEND=noninteractive
in_root() {
  enter_root "$ROOT" --tmp --env DEBIAN_FRONTEND "$@"
}

# The base's stamp is empty: debootstrap's own, nothing to name.
if ! stamped "$ROOT/.ctl-base" ""; then
  echo "making the Debian 13 root in $ROOT"
  rm -rf "$ROOT"
  . ./scripts/debian-mirror.sh
  debootstrap --variant=minbase trixie "$ROOT" "$MIRROR"
  # No services start inside.
  printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
  chmod +x "$ROOT/usr/sbin/policy-rc.d"
  : >"$ROOT/.ctl-base"
fi

if ! stamped "$ROOT/.ctl-packages" "$PKGS"; then
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  # An install cut short leaves dpkg half done: finish it first.
  in_root dpkg --configure -a
  in_root apt-get update -qq
  in_root apt-get install -y -qq --no-install-recommends $PKGS
  in_root apt-get clean
  echo "$PKGS" >"$ROOT/.ctl-packages"
fi

# Debian 12's package, downloaded by this (Debian 12) host's apt and
# unpacked: it has no maintainer scripts, and the library it loads is trixie's.
DEBS="$CTL_CACHE/debs-bookworm"
if ! stamped "$ROOT/.ctl-from-12" "$FROM_12"; then
  rm -rf "$DEBS" && mkdir -p "$DEBS"
  (cd "$DEBS" && chown _apt . 2>/dev/null; apt-get download $FROM_12) || {
    apt-get update -qq && (cd "$DEBS" && chown _apt . 2>/dev/null; apt-get download $FROM_12)
  }
  for d in "$DEBS"/*.deb; do dpkg-deb -x "$d" "$ROOT"; done
  # Fails the making, not a test, when pyzbar cannot load zbar.
  in_root python3 -c 'import audioop, pyzbar.pyzbar as z; z.decode((bytes(100), 10, 10))'
  echo "$FROM_12" >"$ROOT/.ctl-from-12"
fi
echo "$ROOT" >&3
