#!/bin/sh
# Runs every test on Debian 13 (Python 3.13): makes or reuses the Debian 13
# root (scripts/make-root-deb13.sh), enters it (scripts/lib.sh's enter_root)
# with a loopback-only network, a private /tmp and this checkout at /src,
# builds the package into build-deb13/ (CTL_DEB13_BUILD names another folder)
# and runs pytest under a virtual display, as scripts/test.sh does. Arguments
# go to pytest.
# The network namespace (loopback only) keeps the X servers' abstract sockets
# apart from the host's: with a private /tmp alone, xvfb-run would pick a
# display number the host already serves.
set -e
cd "$(dirname "$0")/.."
. ./scripts/lib.sh
# The host needs only the root maker.
./scripts/install-deps.sh debootstrap >&2
ROOT="$(./scripts/make-root-deb13.sh)"
B="${CTL_DEB13_BUILD:-build-deb13}"

enter_root "$ROOT" --lo --tmp --bind "$PWD" /src \
  --env CTL_FUZZ_SECONDS --env CTL_FUZZ_SEED --env CTL_FUZZ_MODULES \
  sh -ec '
    B="$1"; shift
    cd /src
    . ./scripts/lib.sh
    cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
    cmake --build "$B" -j"$(nproc)"
    use_build "$B"
    run_pytest exec /usr/bin/python3 "$@"
  ' sh "$B" "$@"
