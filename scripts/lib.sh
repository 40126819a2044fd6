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

# ---- sudo ------------------------------------------------------------------------
# sudo_first: sudo asks for its password here, where it would ask for one at
# all, before a progress line is drawn over its prompt, and nowhere later:
# apt alone may run past sudo's timestamp (15 minutes by default, one minute
# or less where a machine sets it so), so a process in the background renews
# it (`sudo -n true`) every CTL_SUDO_RENEW seconds (10) until the calling
# script ends. A timestamp of 0 keeps nothing to renew: sudo asks each time.
# Not `sudo -v` alone: with a no-password line for the user beside group
# sudo's own (Raspberry Pi OS's first user), sudo's default verifypw=all
# makes -v ask all the same, and fail where there is no terminal, while the
# commands ask for nothing.
sudo_first() {
  sudo -n true 2>/dev/null || sudo -v || return
  [ -z "${_ctl_renew:-}" ] || return 0
  _ctl_renew=1
  # Checks each second that the script still runs: it ends with it, and
  # holds none of its output open.
  ( _n=0
    while kill -0 $$ 2>/dev/null; do
      sleep 1
      _n=$((_n + 1))
      [ "$_n" -lt "${CTL_SUDO_RENEW:-10}" ] || { _n=0; sudo -n true || exit 0; }
    done ) </dev/null >/dev/null 2>&1 &
}

# ---- long steps ------------------------------------------------------------------
# A step of many minutes (apt, the build) must show that it moves, without a
# line per package or per file.

# _ctl_time SECONDS: "3 min 05 s".
_ctl_time() {
  printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}

# _ctl_fit TEXT WIDTH: sets _fit to TEXT cut to at most WIDTH characters at
# the end of a word, with no parenthesis left open and no comma or colon
# left hanging.
_ctl_fit() {
  _fit="$1"
  while [ -n "$_fit" ] && [ ${#_fit} -gt "$2" ]; do
    case "$_fit" in *" "*) _fit="${_fit% *}" ;; *) _fit="" ;; esac
  done
  case "${_fit##*(}" in "$_fit"|*")"*) ;; *) _fit="${_fit%(*}" ;; esac
  while :; do
    case "$_fit" in *" "|*,|*:|*";") _fit="${_fit%?}" ;; *) break ;; esac
  done
}

# show_progress LABEL LOG: reads a step's output on standard input (and, from
# run_progress, a "ctl-tick" line each second and a last "ctl-rc N"), keeps
# it in the file LOG and shows LABEL with the last percentage seen (make's
# "[ 45%]", apt's status lines, these with their phase: apt counts to 100 %
# downloading, then again installing) and the time so far: on a terminal one
# line of at most 79 columns, redrawn; elsewhere a line each minute; at the
# end, the time it took. Returns the step's status; a step that failed leaves
# no line.
show_progress() {
  _lbl="$1" _t0=$(date +%s) _pct="" _what="" _msg="" _min=0 _tty=""
  [ -t 1 ] && _tty=1
  _now=$_t0
  while IFS= read -r _l; do
    case "$_l" in
      ctl-tick) _now=$(date +%s) ;;
      ctl-rc\ *) break ;;
      dlstatus:*|pmstatus:*)
        # "dlstatus:FILE:PERCENT:TEXT", "pmstatus:PACKAGE:PERCENT:TEXT" (the
        # package may have ":ARCH", the text colons of its own).
        _r="${_l#*:}" _p=""
        case "$_l" in dlstatus:*) _r="${_r#*:}" ;; esac
        while [ -z "$_p" ] && [ "${_r#*:}" != "$_r" ]; do
          _f="${_r%%:*}"; _r="${_r#*:}"
          case "${_f%%.*}" in ''|*[!0-9]*) ;; *) _p="${_f%%.*}" ;; esac
        done
        if [ -n "$_p" ]; then
          case "$_l" in dlstatus:*) _pct="download $_p%" ;; *) _pct="install $_p%" ;; esac
          _msg="$_r"
        fi ;;
      "["*"%]"*)
        _p="${_l#\[}"; _p="${_p%%\%]*}"; _p="${_p## }"; _p="${_p## }"
        case "$_p" in ''|*[!0-9]*) ;; *) _pct="$_p%" ;; esac
        printf '%s\n' "$_l" >&4 ;;
      *) printf '%s\n' "$_l" >&4 ;;
    esac
    _s=$((_now - _t0))
    _tail=" ($(_ctl_time $_s) so far)"
    _head="$_lbl:${_pct:+ $_pct}"
    _what=""
    if [ -n "$_msg" ]; then
      _ctl_fit "$_msg" $((79 - ${#_head} - ${#_tail} - 2))
      _what="${_fit:+, $_fit}"
    fi
    if [ -n "$_tty" ]; then
      printf '\r%s%s%s\033[K' "$_head" "$_what" "$_tail"
    elif [ $((_s / 60)) -gt $_min ]; then
      _min=$((_s / 60))
      printf '%s%s%s\n' "$_head" "$_what" "$_tail"
    fi
  done 4>>"$2"
  _s=$(($(date +%s) - _t0)) _rc=""
  case "$_l" in ctl-rc\ 0) ;; ctl-rc\ *) _rc="${_l#ctl-rc }" ;; *) _rc=1 ;; esac
  if [ -n "$_rc" ]; then
    # The caller says what failed, and shows LOG.
    [ -z "$_tty" ] || printf '\r\033[K'
    return "$_rc"
  fi
  if [ -n "$_tty" ]; then
    printf '\r%s: done in %s\033[K\n' "$_lbl" "$(_ctl_time $_s)"
  else
    printf '%s: done in %s\n' "$_lbl" "$(_ctl_time $_s)"
  fi
}

# run_progress LABEL LOG CMD...: runs CMD (a command or a function), its
# output into LOG, shown by show_progress. Returns CMD's status.
run_progress() {
  _rlbl="$1" _rlog="$2"; shift 2
  { (while sleep 1; do echo ctl-tick; done) &
    _tick=$!
    _rc=0
    "$@" </dev/null 2>&1 || _rc=$?
    kill $_tick 2>/dev/null || true
    echo "ctl-rc $_rc"
  } | show_progress "$_rlbl" "$_rlog"
}

# apt_lock_files: sets _ctl_locks, the paths of apt's and dpkg's lock files.
apt_lock_files() {
  eval "$(apt-config shell _lists Dir::State::lists/d _arch Dir::Cache::archives/d _status Dir::State::status/f)"
  _ctl_locks="${_lists%/}/lock ${_arch%/}/lock ${_status%/*}/lock-frontend ${_status%/*}/lock"
}

# apt_lock_holder: the process id of one that holds apt's or dpkg's lock
# (package lists, downloads, dpkg and its frontend), nothing when none does.
# Read from /proc/locks: the locks are fcntl locks on files a user may not
# open.
apt_lock_holder() {
  [ -n "${_ctl_locks:-}" ] || apt_lock_files
  _ids=""
  for _f in $_ctl_locks; do
    [ -e "$_f" ] || continue
    _d=$(stat -L -c %d "$_f")
    _ids="$_ids $(printf '%02x:%02x:%s' $(((_d >> 8) & 0xfff)) $(((_d & 0xff) | ((_d >> 12) & 0xfff00))) "$(stat -L -c %i "$_f")")"
  done
  [ -n "$_ids" ] || return 0
  # "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->".
  awk -v ids="$_ids" 'BEGIN { n = split(ids, a, " "); for (i = 1; i <= n; i++) want[a[i]] = 1 }
    $2 != "->" && ($6 in want) { print $5; exit }' /proc/locks
}

# apt_step LABEL LOG CMD...: runs CMD (apt as root) once nobody holds apt's
# lock (a desktop's automatic updates hold it for minutes after boot), its
# output into LOG; with a LABEL, its progress shown by show_progress. While
# the lock is held it says so on one line, and waits. When apt finds the
# lock taken all the same (taken in between, or by a process /proc/locks
# does not show here, one outside this PID namespace), it tries again. An
# error about a lock file's opening ("(13: Permission denied)") is no wait.
apt_step() {
  _albl="$1" _alog="$2"; shift 2
  _wt0="" _try="$_alog.try"
  apt_lock_files
  while :; do
    _pid="$(apt_lock_holder)"
    if [ -z "$_pid" ]; then
      : >"$_try"
      _arc=0
      if [ -n "$_albl" ]; then
        run_progress "$_albl" "$_try" "$@" || _arc=$?
      else
        "$@" >"$_try" 2>&1 </dev/null || _arc=$?
      fi
      cat "$_try" >>"$_alog"
      if [ $_arc != 0 ] && grep -F "$(echo $_ctl_locks | tr ' ' '\n')" "$_try" | grep -qv '([0-9]*: '; then
        _pid="?"
      else
        rm -f "$_try"
        return $_arc
      fi
    fi
    if [ -z "$_wt0" ]; then
      _wt0=$(date +%s)
      _who="another process"
      [ "$_pid" = "?" ] || _who="process $_pid, $(cat "/proc/$_pid/comm" 2>/dev/null || echo gone)"
      # Short: a redrawn line must fit a terminal of 80 columns.
      _msg="waiting for apt's lock ($_who)"
      [ -t 1 ] || echo "$_msg"
    fi
    [ ! -t 1 ] || printf '\r%s: %s so far\033[K' "$_msg" "$(_ctl_time $(($(date +%s) - _wt0)))"
    [ "$_pid" = "?" ] && sleep 5 || sleep 1
  done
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
    rc=0
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 CI="${CI:-}" "$@" || rc=$?
    # What the step left still ending (an X server that xvfb-run stopped
    # without waiting for it) gets some seconds to clean up after itself, as
    # on a machine: the end of the namespace would kill it outright.
    i=0
    while [ "$i" -lt 100 ]; do
      alive=""
      for p in "$ROOT"/proc/[0-9]*; do
        [ "${p##*/}" != 1 ] || continue
        read -r st <"$p/stat" 2>/dev/null || continue
        st=${st##*) }
        [ "${st%% *}" = Z ] || alive=1
      done
      [ -n "$alive" ] || break
      sleep 0.1
      i=$((i + 1))
    done
    exit "$rc"
  ' sh "$@"
}
