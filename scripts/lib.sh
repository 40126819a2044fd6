# Sourced by the scripts (". ./scripts/lib.sh", from the root of a checkout;
# also inside the Debian 13 root, as /src/scripts/lib.sh): what several of
# them share. POSIX sh; sourcing it only defines, it runs nothing.

# ---- packages ------------------------------------------------------------------
# What the package needs from Debian's archive to be built, packaged and run,
# and what the tests need besides. install-deps.sh installs them, the roots
# get them, and the control package depends on the Python libraries among them.
CTL_PKGS="cmake g++ make pybind11-dev python3-dev python3-pybind11
python3-numpy python3-opencv python3-pil python3-pyzbar libzbar0
python3-serial python3-sklearn python3-pandas python3-pyaudio python3-pygame
python3-requests python3-joblib python3-pytest python3-skimage
opencv-data xvfb xauth xdotool
python3-onnx fonts-dejavu-core lame openssl python3-pytest-xdist
dpkg-dev python3-venv python3-setuptools python3-wheel"
# Of those, what only the tests use: the virtual display and the mouse, the
# tools that make their fixtures (a photo, ONNX networks, MP3s, certificates),
# and pip's road into a virtual environment.
CTL_PKGS_TESTS=" python3-pytest python3-pytest-xdist python3-skimage xvfb xauth xdotool
 python3-onnx lame openssl python3-venv python3-setuptools python3-wheel "

# ctl_pkgs all|run|imports: one of the lists, on one line. all: everything;
# run: without what only the tests use; imports: the Python libraries the
# modules import at run time.
ctl_pkgs() {
  _out=""
  for _p in $CTL_PKGS; do
    case "$1" in
      all) ;;
      run) case "$CTL_PKGS_TESTS" in *[[:space:]]$_p[[:space:]]*) continue ;; esac ;;
      imports)
        case "$CTL_PKGS_TESTS" in *[[:space:]]$_p[[:space:]]*) continue ;; esac
        case "$_p" in python3-dev|python3-pybind11) continue ;; python3-*) ;; *) continue ;; esac ;;
      *) echo "ctl_pkgs: all, run or imports" >&2; return 2 ;;
    esac
    _out="$_out $_p"
  done
  echo $_out
}

# ---- the build under test --------------------------------------------------------
# use_build FOLDER: the scripts and the tests use the build in FOLDER (build,
# build-asan, build-deb13, build-armhf...), from the current folder, with
# silent paced sound.
use_build() {
  export CTL_BUILD="$1"
  export PYTHONPATH="$PWD/$1/python:$PWD/$1/standins"
  export SDL_AUDIODRIVER=dummy
}

# run_pytest [as_owner] [exec] PY [pytest args]: pytest in the interpreter PY
# under a virtual display; as_owner (scripts/owner.sh) and exec go before it.
run_pytest() {
  _pre=""
  while :; do
    case "$1" in as_owner|exec) _pre="$_pre $1"; shift ;; *) break ;; esac
  done
  _py="$1"; shift
  $_pre xvfb-run -a -s "-screen 0 1280x1024x24" "$_py" -P -m pytest -p no:cacheprovider "$@"
}

# ---- the roots -------------------------------------------------------------------
# The roots (bare Debian 12, Debian 13, armhf, arm64) and apt's downloads
# live outside the checkout, made once per machine.
CTL_CACHE="${CTL_ROOT_CACHE:-/var/cache/control-ci}"

# cache_lock FD NAME [-n]: takes the lock $CTL_CACHE/.lock-NAME on descriptor
# FD, held until the script ends (one making of a root at a time); with -n,
# fails at once where another holds it.
cache_lock() {
  mkdir -p "$CTL_CACHE"
  eval "exec $1>\"\$CTL_CACHE/.lock-$2\""
  flock ${3:-} "$1"
}

# A stage of a root is complete when its stamp file holds what the stage
# made; the stamp is written last, so an interrupted stage is done again.
# stamped FILE TEXT is true when FILE is there and holds TEXT.
stamped() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]
}

# arm_arch ARCH [USAGE]: sets ARCH, the cross toolchain's TRIPLET and the
# user-mode emulator QEMU, or stops with the usage line (USAGE: what the
# script takes after the architecture).
arm_arch() {
  ARCH="$1"
  case "$ARCH" in
    armhf) TRIPLET=arm-linux-gnueabihf QEMU=qemu-arm-static ;;
    arm64) TRIPLET=aarch64-linux-gnu QEMU=qemu-aarch64-static ;;
    *) echo "usage: $0 armhf|arm64${2:+ $2}" >&2; exit 2 ;;
  esac
}

# enter_root ROOT [--lo] [--tmp] [--bind SRC DST]... [--env NAME]... CMD...
# runs CMD as root in ROOT: chroot in private mount and process namespaces,
# with the host's /dev and /sys, and a clean environment (a root's PATH,
# HOME=/root, LANG=C.UTF-8, CI, and each variable NAME that is set here).
# --lo: a network namespace of its own, loopback only (the X servers'
# abstract sockets stay apart from the host's); --tmp: a private /tmp;
# --bind: SRC at DST in the root.
enter_root() {
  _net=""
  [ "${2:-}" != --lo ] || _net=--net
  unshare $_net --mount --pid --fork sh -ec '
    ROOT="$1"; shift
    mount -t proc proc "$ROOT/proc"
    mount --rbind /dev "$ROOT/dev"
    mount --rbind /sys "$ROOT/sys"
    names=""
    while :; do
      case "$1" in
        --lo)
          { command -v ip >/dev/null && ip link set lo up; } || chroot "$ROOT" ip link set lo up
          shift ;;
        --tmp) mount -t tmpfs tmpfs "$ROOT/tmp"; shift ;;
        --bind) mkdir -p "$ROOT$3"; mount --bind "$2" "$ROOT$3"; shift 3 ;;
        --env) names="$names $2"; shift 2 ;;
        *) break ;;
      esac
    done
    for n in $names; do
      eval "v=\${$n-}"
      [ -z "$v" ] || set -- "$n=$v" "$@"
    done
    # Not exec: the first process of the namespace ignores signals it has no
    # handler for, and xvfb-run waits for one from the X server.
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 CI="${CI:-}" "$@"
  ' sh "$@"
}
