#!/bin/sh
# Start-up benchmark: time from program start to the token information (less the 2 s splash)
# and the peak memory of Velanto with its web processes, on the demo token.
#   benchmarks/startup/run.sh [RUNS]      (VELANTO_BUILD_DIR: build folder, default build/)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VELANTO_BUILD_DIR:-$root/build}"
VELANTO_BUILD_DIR="$build" "$root/scripts/run-demo.sh" --prepare >/dev/null
run="python3 $root/benchmarks/startup/measure.py $build ${1:-5}"
if [ -n "${DISPLAY:-}" ]; then
    exec $run
fi
exec "$root/tests/with-xvfb.sh" $run
