#!/bin/sh
# Idle cost of Velanto with a token present and nothing happening (stand-in module and SoftHSM2),
# beside the bare WebKitGTK view:
#   benchmarks/idle/run.sh [SECONDS]      (VELANTO_BUILD_DIR: build folder, default build/)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VELANTO_BUILD_DIR:-$root/build}"
VELANTO_BUILD_DIR="$build" "$root/scripts/run-demo.sh" --prepare >/dev/null
run="python3 $root/benchmarks/idle/measure.py $build ${1:-60}"
if [ -n "${DISPLAY:-}" ]; then
    exec $run
fi
exec "$root/tests/with-xvfb.sh" $run
