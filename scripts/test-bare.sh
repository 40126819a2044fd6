#!/bin/sh
# Runs the README's commands as a learner meets them on a fresh Debian 12
# machine: a fresh copy of the bare root (scripts/make-root-bare.sh) in a
# scratch folder, removed afterwards, with a user "learner" who has sudo and
# this checkout's files (tracked and new, no builds) in ~learner/control,
# owned by the learner. The learner has sudo as a robot's first user has it:
# in group sudo, and a line of its own without a password. There, as the
# learner, each in a login shell:
#   the quick start's first line (git, by hand: the "fresh" machine below)
#   ./scripts/demo.sh      before the install: apt installs what it needs
#   ./scripts/install.sh   the Debian packages built and installed
#   the quick start's data root and first example, as the README writes them
#   the speech example's row of the README (its install line, the example)
#   ./scripts/test.sh      every test (arguments go to pytest), after the
#                          export line of "Your first script", as the
#                          learner's terminal has it by then
#   ./scripts/demo.sh      after the install
# and no file of the checkout may then belong to anyone but the learner, nor
# any package the scripts installed be marked as installed by hand. Last, the
# README's clean-up: `apt remove control control-standins` and `apt
# autoremove` must keep what the README says stays, and its line that
# removes the first group of those, with `apt autoremove` again, must leave
# the fresh machine with the second group (and what it needs) alone, each
# time as many packages of as many MB as the README says (MB of 1000, as
# apt counts them; sizes within 5 %, or 1 MB: Debian's point releases change
# them). The first install must bring as many new packages, downloads and
# disk as the README says, too. The
# skips of the tests must be of the kinds the README names, and as the
# learner each of them shows.
# CTL_BARE_USER=root runs them as root instead, in a checkout of root's own
# (where root would have cloned it: the data root is root's then, too);
# CTL_BARE_TEST_FIRST=1 runs test.sh before install.sh instead of after.
#
# The root is entered with scripts/lib.sh's enter_root. Steps that install
# run with the host's network (apt's downloads are kept in
# $CTL_ROOT_CACHE/bare-debs between runs, so a later run fetches nothing
# again, but every install step still runs); the tests and the examples then
# run in a network namespace of their own, loopback only, as the Debian 13
# suite does (test.sh's own install step, first, with the network, since it
# would find the test tools missing).
set -e
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
SRC="$PWD"
./scripts/install-deps.sh debootstrap >&2
BASE="$(./scripts/make-root-bare.sh)"
DEBS="$CTL_CACHE/bare-debs"
AS="${CTL_BARE_USER:-learner}"
mkdir -p "$DEBS/partial"
# apt locks the folder: a run beside another one downloads into its own copy.
cache_lock 8 bare-debs -n || DEBS=""

# The README's own lines: the quick start's data root and numerals, the
# speech example's row (its install line, then the example).
QUICK="$(sed -n '/^## Quick start/,/^```$/p' README.md | sed -n '/^# the data root/,/^python3 examples/p' | sed '/^#/d; s/ *#.*//')"
GIT="$(sed -n '/^## Quick start/,/^```$/p' README.md | grep '^sudo apt update' | sed 's/ *#.*//')"
SPEECH="$(grep '^| `speech.py`' README.md | grep -o '`[^`]*`' | tr -d '`')"
SPEECH_DEPS="$(echo "$SPEECH" | grep '^./scripts/install-deps.sh ')"
SPEECH_RUN="$(echo "$SPEECH" | grep '^python3 tests/vocal_support.py ')"
# "Your first script" has the learner export these in the terminal that
# later runs the tests.
QTENV="$(sed -n '/^## Your first script/,/^| script/p' README.md | tr '\n' ' ' | tr -s ' ' |
  grep -o '`export QT_QPA_PLATFORM=[^`]*`' | head -n 1 | tr -d '`')"
# The clean-up: what autoremove leaves, the line that removes most of it
# ("sudo apt remove PKG...") and what the base packages keep all the same.
README1="$(tr '\n' ' ' <README.md | tr -s ' ')"
KEPT="$(echo "$README1" | grep -o '`sudo apt remove dpkg-dev[^`]*`' | head -n 1 | tr -d '`' | sed 's/^sudo apt remove //')"
BASEKEPT="$(echo "$README1" | grep -o "base packages keep these as well: [^.]*" | grep -o '`[^`]*`' | tr -d '`' | tr '\n' ' ')"
# The first install's figures: "apt downloads M MB (N packages) that take
# G GB on disk".
FIRST="$(echo "$README1" | grep -o 'apt downloads [0-9]* MB ([0-9]* packages) that take [0-9.]* GB on disk' | head -n 1)"
# Their figures: "N packages of M MB" after each.
STAY1="$(echo "$README1" | grep -o 'Those stay, with the packages they need: [^.]*' | grep -o '[0-9]* packages of [0-9]* MB' | head -n 1)"
STAY2="$(echo "$README1" | grep -o 'all but the second group ([0-9]* packages of [0-9]* MB' | grep -o '[0-9]* packages of [0-9]* MB')"
# The kinds of skip: "`needs ...`" in the sentence that names them.
SKIPS="$(echo "$README1" | grep -o 'these kinds skip, and no other: .*' | sed 's/\. [A-Z].*//' | grep -o '`needs [^`]*`' | tr -d '`')"
[ -n "$GIT" ] && [ -n "$FIRST" ] && [ -n "$STAY1" ] && [ -n "$STAY2" ] && [ -n "$SKIPS" ] && [ -n "$QUICK" ] && [ -n "$SPEECH_DEPS" ] && [ -n "$SPEECH_RUN" ] && [ -n "$QTENV" ] && [ -n "$KEPT" ] && [ -n "$BASEKEPT" ] || {
  echo "$0: the README's quick start, first install's figures, speech row, export line or clean-up not found" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/var/tmp}/control-bare.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
ROOT="$WORK/root"
echo "copying the bare root into $ROOT"
cp -a "$BASE" "$ROOT"
cp /etc/resolv.conf /etc/hosts "$ROOT/etc/"
chroot "$ROOT" useradd -m -s /bin/bash -G sudo learner
echo "learner ALL=(ALL) NOPASSWD: ALL" >"$ROOT/etc/sudoers.d/learner"
chmod 440 "$ROOT/etc/sudoers.d/learner"
mkdir "$ROOT/home/learner/control"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$ROOT/home/learner/control"
chroot "$ROOT" chown -R "$AS": /home/learner/control
# The packages installed (not those removed with their settings kept).
installed() {
  chroot "$ROOT" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

# Runs shell commands as $AS in ~learner/control, in a login shell: the PATH
# (no /usr/sbin for a user), HOME and the rest a learner's terminal has.
# "net" gives them the host's network, "lo" a loopback of their own.
as_learner() {
  net="$1"; shift
  echo "--- $AS: $* ($(date -u +%H:%M:%S))"
  lo=""; [ "$net" = net ] || lo=--lo
  cmd="set -e; cd /home/learner/control; $*"
  if [ -n "$DEBS" ]; then
    enter_root "$ROOT" $lo --bind "$DEBS" /var/cache/apt/archives runuser -l "$AS" -w CI,LANG -c "$cmd"
  else
    enter_root "$ROOT" $lo runuser -l "$AS" -w CI,LANG -c "$cmd"
  fi
}

# test.sh as the learner, then what it must leave: nothing in the temp
# folder but pytest's own (and the X servers' socket folder, which stays as
# on any machine with a display), and a reason given for every test skipped,
# one that a fresh machine explains (the learner is not root, this is no
# sanitizer build, the chroot makes no namespace for a user).
tests() {
  before="$(ls -A "$ROOT/tmp")"
  { rc=0; as_learner lo "$QTENV;" ./scripts/test.sh "$@" 2>&1 || rc=$?; echo $rc >"$WORK/test.rc"; } |
    tee "$WORK/test.log"
  [ "$(cat "$WORK/test.rc")" = 0 ] || exit 1
  left="$(ls -A "$ROOT/tmp" | grep -Fvx -e "pytest-of-$AS" -e "$before" || true)"
  if [ "$left" = .X11-unix ] && [ -z "$(ls -A "$ROOT/tmp/.X11-unix")" ]; then left=""; fi
  if [ -n "$left" ]; then
    echo "$0: the tests left in the temp folder:" $left >&2
    exit 1
  fi
  awk -v as="$AS" -v kinds="$(echo "$SKIPS" | tr '\n' '|')" '
    BEGIN { n = split(kinds, a, "|"); for (i = 1; i < n; i++) kind[i] = a[i] }
    /^SKIPPED \[[0-9]+\] / {
      n = substr($2, 2, length($2) - 2); explained += n
      ok = 0
      for (k in kind) if (index($0, ": " kind[k])) { ok = 1; seen[k] = 1 }
      if (!ok) { print "not of a kind the README names: " $0; bad = 1 }
    }
    /^=* *[0-9]+ [a-z]+.* in [0-9.]+s/ {
      skipped = 0
      if (match($0, /[0-9]+ skipped/)) skipped = substr($0, RSTART, RLENGTH) + 0
    }
    END {
      if (skipped != explained) { print skipped " skipped, " explained " with a reason"; bad = 1 }
      if (as == "learner") for (k in kind) if (!(k in seen)) { print "the README names a skip not seen: " kind[k]; bad = 1 }
      exit bad
    }' "$WORK/test.log" >&2 || { echo "$0: skips not explained" >&2; exit 1; }
}

# near GOT WANT [FLOOR]: GOT is WANT within 5 % (at least FLOOR).
near() {
  awk -v a="$1" -v b="$2" -v f="${3:-0}" 'BEGIN { t = b * 0.05; if (t < f) t = f; exit !(a >= b - t && a <= b + t) }'
}

# stays: N packages of M MB, what the packages installed since the fresh
# machine add up to in dpkg's Installed-Size (KiB), in MB of 1000 as the
# README's other sizes.
stays() {
  installed | comm -13 "$WORK/fresh" - >"$WORK/stays"
  n=$(wc -l <"$WORK/stays") kb=0
  [ "$n" = 0 ] || kb=$(chroot "$ROOT" dpkg-query -W -f='${Installed-Size}\n' $(cat "$WORK/stays") | awk '{ s += $1 } END { print s + 0 }')
  mb=$(( (kb * 1024 + 500000) / 1000000 ))
  echo "after the README's clean-up ($1): $n packages of $mb MB (the README: $2)"
  want_n="${2%% *}" want_mb="$(echo "$2" | awk '{ print $4 }')"
  if [ "$n" != "$want_n" ] || ! near "$mb" "$want_mb" 1; then
    echo "$0: after the README's clean-up ($1), not what the README says" >&2
    wrong=1
  fi
}
# The first install: what the quick start's install.sh brings onto the fresh
# machine (by apt's own reckoning there, since the demo runs first here),
# as many new packages, downloads and disk as the README says, in apt's units
# (MB and GB of 1000; sizes within 5 %); not the upgrades of the machine's
# own packages ("Inst PKG [OLD] (NEW ...)") that a root older than the
# archive would add, and that the README counts apart. Once install.sh has
# run, all of them must be there.
first_install() {
  chroot "$ROOT" apt-get install -s --no-install-recommends $(ctl_pkgs run) |
    awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }' | sort >"$WORK/first"
  n=$(wc -l <"$WORK/first")
  set -- $(chroot "$ROOT" apt-cache show --no-all-versions $(cat "$WORK/first") |
    awk '/^Size:/ { d += $2 } /^Installed-Size:/ { i += $2 }
         END { printf "%d %.1f", d / 1e6 + 0.5, i * 1024 / 1e9 }')
  dl="$1" gb="$2"
  echo "the first install: apt downloads $dl MB ($n packages) that take $gb GB on disk (the README: $FIRST)"
  set -- $FIRST
  want_dl="$3" want_n="${5#(}" want_gb="$9"
  if [ "$n" != "$want_n" ] || ! near "$dl" "$want_dl" || ! near "$gb" "$want_gb"; then
    echo "$0: the first install, not what the README says" >&2
    wrong=1
  fi
}
wrong=""

T0=$(date +%s)
# The quick start's first line, its question answered as a learner would.
as_learner net "yes | { $GIT; } >/tmp/git.log 2>&1 || { cat /tmp/git.log; exit 1; }; rm -f /tmp/git.log"
installed >"$WORK/fresh"
first_install
as_learner net ./scripts/demo.sh
if [ -n "$CTL_BARE_TEST_FIRST" ]; then
  as_learner net ./scripts/install-deps.sh --tests
  tests "$@"
  as_learner net ./scripts/install.sh
else
  as_learner net ./scripts/install.sh
fi
notyet="$(installed | comm -13 - "$WORK/first")"
if [ -n "$notyet" ]; then
  echo "$0: the first install as apt reckoned it, but not installed:" $notyet >&2
  exit 1
fi
as_learner lo "$QUICK"
as_learner net "$SPEECH_DEPS"
as_learner lo "$SPEECH_RUN"
if [ -z "$CTL_BARE_TEST_FIRST" ]; then
  as_learner net ./scripts/install-deps.sh --tests
  tests "$@"
fi
as_learner lo ./scripts/demo.sh
left="$(find "$ROOT/home/learner/control" ! -user "$(chroot "$ROOT" id -u "$AS")" | head)"
if [ -n "$left" ]; then
  echo "$0: files in the checkout that $AS does not own:" >&2
  echo "$left" >&2
  exit 1
fi
# What the scripts installed goes with `apt autoremove` once nothing needs it.
manual="$(chroot "$ROOT" apt-mark showmanual | grep -Fx "$(ctl_pkgs all | tr ' ' '\n')" || true)"
if [ -n "$manual" ]; then
  echo "$0: installed by the scripts but marked as installed by hand:" $manual >&2
  exit 1
fi
# The README's clean-up (apt's long lists of packages kept out of the log):
# all it names stays, and once its line removed the first group, nothing but
# the second and what that needs.
as_learner lo "sudo apt-get remove -y -qq control control-standins >/dev/null && sudo apt-get autoremove -y -qq >/dev/null"
missing="$(for p in $KEPT $BASEKEPT; do installed | grep -qx "$p" || echo "$p"; done)"
if [ -n "$missing" ]; then
  echo "$0: apt autoremove took what the README says stays:" $missing >&2
  exit 1
fi
stays "apt remove control control-standins, apt autoremove" "$STAY1"
as_learner lo "sudo apt-get remove -y -qq $KEPT >/dev/null && sudo apt-get autoremove -y -qq >/dev/null"
chroot "$ROOT" apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances $BASEKEPT | grep -v '^ ' | sort -u >"$WORK/needs"
left="$(installed | comm -13 "$WORK/fresh" - | comm -23 - "$WORK/needs")"
gone="$(installed | comm -23 "$WORK/fresh" -)"
if [ -n "$left$gone" ]; then
  echo "$0: after the README's clean-up, packages the README does not name:" $left "; and gone from the fresh machine:" $gone >&2
  exit 1
fi
stays "apt remove dpkg-dev ..., apt autoremove" "$STAY2"
[ -z "$wrong" ] || exit 1
echo "fresh Debian 12 as $AS: all steps passed in $(( ($(date +%s) - T0) / 60 )) min"
