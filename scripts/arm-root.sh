#!/bin/sh
# Makes a Debian 12 root file system for an ARM architecture (armhf or arm64)
# that the emulated tests run in: the interpreter, the python3-* packages the
# modules and tests load (scripts/lib.sh's list), and the headers the
# cross-build needs. Made once per machine into a cache folder outside the
# checkout and reused; the stamp is written only once the root is complete.
#
#   scripts/arm-root.sh armhf|arm64      prints the root's path
#
# CTL_ROOT_CACHE (default /var/cache/control-ci) is the cache folder,
# CTL_DEBIAN_MIRROR the archive (default: the one this machine's apt uses).
set -e
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/lib.sh"
arm_arch "$1"
ROOT="$CTL_CACHE/bookworm-$ARCH"

# What the modules and tests load, as on the host, without the host's tools:
# the tests run xvfb, xdotool, lame and openssl as host programs (an ARM one
# could not be started without binfmt_misc), and nothing is built in the root.
HOSTONLY=" cmake g++ make xvfb xauth xdotool lame openssl "
PKGS="python3 python3.11 python3-dev libpython3.11-dev pybind11-dev libc6-dev"
for p in $(ctl_pkgs all); do
  case "$HOSTONLY" in *" $p "*) ;; *) PKGS="$PKGS $p" ;; esac
done
# The stamp names what the root holds: a changed list makes it anew.
STAMP="bookworm $ARCH $(echo "$PKGS" | tr ' ' '\n' | sort -u | tr '\n' ' ')"

cache_lock 9 "bookworm-$ARCH"
if stamped "$ROOT/.ctl-complete" "$STAMP"; then
  echo "$ROOT"
  exit 0
fi

command -v debootstrap >/dev/null || {
  echo "$0: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }
NEW="$ROOT.new"
rm -rf "$ROOT"
# A making that fetched and unpacked everything before it failed goes on
# from there.
if ! stamped "$NEW/.ctl-unpacked" "$STAMP"; then
  rm -rf "$NEW"
  echo "making $ROOT (once per machine)" >&2
  . "$HERE/debian-mirror.sh"
  # --foreign: only download, unpack the base and leave the second stage, which
  # would need to run ARM programs; every package is unpacked below instead.
  debootstrap --foreign --variant=minbase --arch="$ARCH" \
    --include="$(echo $PKGS | tr ' ' ',')" bookworm "$NEW" "$MIRROR" >&2
  # As dpkg-deb -x, but through the root's merged /usr links (/lib -> usr/lib).
  for deb in "$NEW"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$NEW"
  done
  echo "$STAMP" >"$NEW/.ctl-unpacked"
fi

# dpkg-deb -x runs no maintainer scripts: make the alternatives links the
# packages' postinst would (libblas.so.3 and liblapack.so.3 for NumPy among
# them), the highest priority of each name winning.
for deb in "$NEW"/var/cache/apt/archives/*.deb; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./postinst 2>/dev/null || true
done | /usr/bin/python3 -c '
import os, re, shlex, sys
root = sys.argv[1]
text = sys.stdin.read().replace("\\\n", " ")
best = {}
for m in re.finditer(r"update-alternatives\s+--install\s+([^\n;&|]*)", text):
    try:
        words = shlex.split(m.group(1))
    except ValueError:
        continue
    if len(words) < 4 or any("$" in w for w in words):
        continue
    link, name, path, prio = words[:4]
    links = [(link, path)]
    rest = words[4:]
    while len(rest) >= 4 and rest[0] == "--slave":
        links.append((rest[1], rest[3]))
        rest = rest[4:]
    if not os.path.lexists(root + path) or not prio.isdigit():
        continue
    if name not in best or int(prio) > best[name][0]:
        best[name] = (int(prio), links)
for prio, links in best.values():
    for link, path in links:
        if not os.path.lexists(root + path):
            continue
        dst = root + link
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.lexists(dst):
            os.remove(dst)
        os.symlink(path, dst)
' "$NEW"

# The emulator resolves a link's target on the host: every absolute link in
# the root (those above among them) becomes a relative one.
/usr/bin/python3 -c '
import os, sys
root = sys.argv[1]
for d, dirs, files in os.walk(root):
    for n in dirs + files:
        p = os.path.join(d, n)
        if os.path.islink(p):
            t = os.readlink(p)
            if t.startswith("/"):
                os.remove(p)
                os.symlink(os.path.relpath(root + t, d), p)
' "$NEW"
for lib in libblas.so.3 liblapack.so.3; do
  [ -e "$NEW/usr/lib/$TRIPLET/$lib" ] || {
    echo "$0: $lib has no link in the root" >&2; exit 1; }
done

# The emulator maps a path into the root only where the root has it: without
# its own /dev, /proc, /sys and /tmp the guest gets the host's (/dev/null,
# /dev/ptmx and /dev/pts, the processes, the tests' temporary folders).
rm -rf "$NEW/dev" "$NEW/proc" "$NEW/sys" "$NEW/tmp" "$NEW/var/cache/apt/archives"/*.deb \
  "$NEW/.ctl-unpacked"
echo "$STAMP" >"$NEW/.ctl-complete"
mv "$NEW" "$ROOT"
echo "$ROOT"
