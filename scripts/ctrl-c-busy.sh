#!/bin/sh
# The tests where a Ctrl-C, a pause or a stop meets a loaded machine, RUNS
# times over (default 50): two test workers and two busy loops share the
# same two cores, the load under which an interrupt was once lost. Every
# run must pass. Further arguments go to pytest.
set -e
cd "$(dirname "$0")/.."
runs=${1:-50}
[ $# -eq 0 ] || shift
# The last two cores this process may run on.
cores=$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')
passed=0
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  if CTL_BUSY_LOOPS=2 taskset -c "$cores" ./scripts/test-busy.sh -n 2 \
       tests/test_vocal.py tests/test_imaging.py tests/test_ctrl_c.py tests/test_gpio_chassis.py \
       -k "play or record_ctrl_c or delay or within_a_second or wait or stop" "$@"; then
    passed=$((passed + 1))
  fi
  echo "ctrl-c-busy: run $i: $passed of $i passed" >&2
done
[ "$passed" -eq "$runs" ]
