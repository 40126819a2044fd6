#!/bin/sh
# Installs what is missing, builds, and runs every test under a virtual display.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
export PYTHONPATH="$PWD/build/python:$PWD/build/standins"
export SDL_AUDIODRIVER=dummy
exec xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -P -m pytest -p no:cacheprovider "$@"
