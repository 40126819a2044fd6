#!/bin/sh
# Runs every test on Debian 13 (Python 3.13): makes or reuses the Debian 13
# root (scripts/make-root-deb13.sh), enters it with chroot in private mount,
# process and network namespaces with the host's /dev, a private /tmp and this
# checkout at /src, builds the package into build-deb13/ and runs pytest under
# a virtual display, as scripts/test.sh does. Arguments go to pytest.
# The network namespace (loopback only) keeps the X servers' abstract sockets
# apart from the host's: with a private /tmp alone, xvfb-run would pick a
# display number the host already serves.
set -e
cd "$(dirname "$0")/.."
# The host needs only the root maker.
./scripts/install-deps.sh debootstrap >&2
ROOT="$(./scripts/make-root-deb13.sh)"
B="${CTL_DEB13_BUILD:-build-deb13}"

unshare --net --mount --pid --fork --mount-proc="$ROOT/proc" sh -ec '
  ROOT="$1" SRC="$2"; shift 2
  chroot "$ROOT" ip link set lo up
  mount --rbind /dev "$ROOT/dev"
  mount --rbind /sys "$ROOT/sys"
  mount -t tmpfs tmpfs "$ROOT/tmp"
  mkdir -p "$ROOT/src"
  mount --bind "$SRC" "$ROOT/src"
  # Not exec: the first process of the namespace ignores signals it has no
  # handler for, and xvfb-run waits for one from the X server.
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CI="${CI:-}" \
    ${CTL_FUZZ_SECONDS:+CTL_FUZZ_SECONDS=$CTL_FUZZ_SECONDS} \
    ${CTL_FUZZ_SEED:+CTL_FUZZ_SEED=$CTL_FUZZ_SEED} \
    ${CTL_FUZZ_MODULES:+CTL_FUZZ_MODULES=$CTL_FUZZ_MODULES} \
    sh -ec "
      cd /src
      cmake -S . -B '"$B"' -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
      cmake --build '"$B"' -j\$(nproc)
      export CTL_BUILD='"$B"'
      export PYTHONPATH=/src/'"$B"'/python:/src/'"$B"'/standins
      export SDL_AUDIODRIVER=dummy
      exec xvfb-run -a -s \"-screen 0 1280x1024x24\" /usr/bin/python3 -P -m pytest -p no:cacheprovider \"\$@\"
    " sh "$@"
' sh "$ROOT" "$PWD" "$@"
