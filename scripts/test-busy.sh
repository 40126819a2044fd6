#!/bin/sh
# Runs the suite (./scripts/test.sh, arguments passed on) with every core
# kept busy by a busy loop, as on a loaded CI machine: a test that times
# what it should count fails here.
set -e
cd "$(dirname "$0")/.."
n=${CTL_BUSY_LOOPS:-$(nproc)}
pids=""
i=0
while [ "$i" -lt "$n" ]; do
  sh -c 'while :; do :; done' &
  pids="$pids $!"
  i=$((i + 1))
done
trap 'kill $pids 2>/dev/null || true' EXIT INT TERM
echo "test-busy: $n busy loops" >&2
status=0
./scripts/test.sh "$@" || status=$?
exit "$status"
