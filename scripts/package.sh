#!/bin/sh
# Builds the Debian packages, with Debian's own tools only:
#   control_<version>_<arch>.deb          the modules, in the interpreter's dist-packages
#   control-standins_<version>_all.deb    the stand-ins, for machines off the robot
# into the folder given as the first argument (default: the checkout's root).
set -e
cd "$(dirname "$0")/.."
# All of it as the checkout's owner (scripts/owner.sh): the packages need no root.
. ./scripts/owner.sh
. ./scripts/lib.sh
[ "$(id -u)" != 0 ] || [ "$CHECKOUT_UID" = 0 ] || as_owner exec "$PWD/scripts/package.sh" "$@"
SRC="$PWD"
OUT="$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)"
PY=/usr/bin/python3
[ -n "$CTL_PACKAGE_NO_BUILD" ] || ./scripts/build.sh >&2  # stdout carries only the package paths

VERSION="$($PY -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')"
ARCH="$(dpkg --print-architecture)"
PYVER="$($PY -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
PYNEXT="$($PY -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')"
EXT="$($PY -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
DIST=/usr/lib/python3/dist-packages
STANDINS=/usr/lib/control-standins
MAINTAINER="control developers <control@localhost>"

STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT

# What the files take on the disk, in KiB, as apt shows it before installing.
installed_size() {
  du -sk --apparent-size --exclude=DEBIAN "$1" | cut -f1
}

# Removing a package takes its files; what the interpreter compiled next to
# them (__pycache__) is no file of the package, so prerm takes it away too.
# DPKG_ROOT is set when dpkg works on another root (dpkg --root).
prerm() {
  printf '#!/bin/sh\nset -e\n'
  for d in "$@"; do printf 'rm -rf "$DPKG_ROOT%s/__pycache__"\n' "$d"; done
}

# ---- control ------------------------------------------------------------------
P="$STAGE/control"
mkdir -p "$P/DEBIAN" "$P$DIST/control"
set -- build/python/control/*"$EXT"
[ -e "$1" ] || { echo "no modules built for $EXT in build/python/control" >&2; exit 1; }
install -m 644 "$@" build/python/control/__init__.py "$P$DIST/control/"
strip --strip-unneeded "$P$DIST/control/"*"$EXT"

# The libraries the modules link, found the way debhelper finds them.
mkdir -p "$STAGE/shlibs/debian"
printf 'Source: control\n\nPackage: control\nArchitecture: any\n' > "$STAGE/shlibs/debian/control"
SHLIBS="$(cd "$STAGE/shlibs" && dpkg-shlibdeps -O "$P$DIST/control/"*"$EXT" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
# The Python packages the modules import.
PYDEPS="$(ctl_pkgs imports | sed 's/ /, /g')"
cat > "$P/DEBIAN/control" <<EOF
Package: control
Version: $VERSION
Architecture: $ARCH
Maintainer: $MAINTAINER
Installed-Size: $(installed_size "$P")
Section: python
Priority: optional
Depends: python3 (>= $PYVER), python3 (<< $PYNEXT), $SHLIBS,
 $PYDEPS
Recommends: opencv-data, fonts-dejavu-core
Suggests: control-standins
Description: robot-kit modules for Python 3 (import control)
 Native modules for an educational robot kit on a Raspberry Pi: camera
 vision, the expansion board, speech, machine learning, files, digit
 pictures and Chinese numerals.
EOF
prerm "$DIST/control" > "$P/DEBIAN/prerm"
chmod 755 "$P/DEBIAN/prerm"
dpkg-deb --root-owner-group --build "$P" "$OUT/control_${VERSION}_${ARCH}.deb" >/dev/null

# ---- control-standins -----------------------------------------------------------
# Every stand-in goes into a folder off the path; a finder that the .pth file
# loads after the interpreter's own imports from it only names that nothing on
# the path provides: a real library, installed before or after, always wins,
# and no file of a real package is ever touched.
S="$STAGE/control-standins"
mkdir -p "$S/DEBIAN" "$S$STANDINS" "$S$DIST"
(cd standins && find . -mindepth 2 -name __pycache__ -prune -o -type f -name '*.py' -print) | while read -r f; do
  install -D -m 644 "standins/$f" "$S$STANDINS/$f"
done
install -m 644 standins/_control_standins.py "$S$DIST/"
echo "import _control_standins" > "$S$DIST/control-standins.pth"
chmod 644 "$S$DIST/control-standins.pth"
{
  prerm $(cd "$S" && find ".$STANDINS" -type d | sed 's/^\.//')
  printf 'rm -f "$DPKG_ROOT%s/__pycache__/_control_standins".*.pyc\n' "$DIST"
  printf 'rmdir --ignore-fail-on-non-empty "$DPKG_ROOT%s/__pycache__" 2>/dev/null || true\n' "$DIST"
} > "$S/DEBIAN/prerm"
chmod 755 "$S/DEBIAN/prerm"
cat > "$S/DEBIAN/control" <<EOF
Package: control-standins
Version: $VERSION
Architecture: all
Maintainer: $MAINTAINER
Installed-Size: $(installed_size "$S")
Section: python
Priority: optional
Depends: python3
Description: stand-ins for the robot's platform libraries (off the robot only)
 Simulated RPi.GPIO, Adafruit_DHT and Adafruit_PCA9685, an imutils helper,
 a MediaPipe that finds nothing and a speech client for the service's REST
 protocol. They come last on the module path, so a real library wins.
EOF
dpkg-deb --root-owner-group --build "$S" "$OUT/control-standins_${VERSION}_all.deb" >/dev/null
echo "$OUT/control_${VERSION}_${ARCH}.deb"
echo "$OUT/control-standins_${VERSION}_all.deb"
