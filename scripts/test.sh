#!/bin/sh
# Installs what is missing (the test tools among it), builds, and runs every
# test under a virtual display; all but apt as the checkout's owner
# (scripts/owner.sh).
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
./scripts/build.sh
. ./scripts/owner.sh
export PYTHONPATH="$PWD/build/python:$PWD/build/standins"
export SDL_AUDIODRIVER=dummy
as_owner exec xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -P -m pytest -p no:cacheprovider "$@"
