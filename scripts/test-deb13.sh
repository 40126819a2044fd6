#!/bin/sh
# Runs every test on Debian 13 (Python 3.13): makes or reuses the Debian 13
# root (scripts/make-root-deb13.sh), enters it with chroot in a private mount
# and process namespace with the host's /dev, a private /tmp and this checkout
# at /src, builds the package into build-deb13/ and runs pytest under a
# virtual display, as scripts/test.sh does. Arguments go to pytest.
set -e
cd "$(dirname "$0")/.."
ROOT="$(./scripts/make-root-deb13.sh | tail -n 1)"
B=build-deb13

unshare --mount --pid --fork --mount-proc="$ROOT/proc" sh -ec '
  ROOT="$1" SRC="$2"; shift 2
  mount --rbind /dev "$ROOT/dev"
  mount --rbind /sys "$ROOT/sys"
  mount -t tmpfs tmpfs "$ROOT/tmp"
  mkdir -p "$ROOT/src"
  mount --bind "$SRC" "$ROOT/src"
  exec chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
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
