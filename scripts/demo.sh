#!/bin/sh
# Installs what is missing, builds, and runs the demo on the stand-ins.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
PYTHONPATH="$PWD/build/python:$PWD/build/standins" SDL_AUDIODRIVER=dummy exec /usr/bin/python3 -P demo/demo.py
