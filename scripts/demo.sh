#!/bin/sh
# Installs what is missing, builds, and runs the demo on the stand-ins; all
# but apt as the checkout's owner (scripts/owner.sh).
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh python3-skimage  # the demo's photo with a face
./scripts/build.sh
. ./scripts/owner.sh
. ./scripts/lib.sh
use_build build
as_owner exec /usr/bin/python3 -P demo/demo.py
