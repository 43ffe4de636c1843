#!/bin/sh
# Builds and runs the certificate listing benchmark:
#   benchmarks/cert_listing/run.sh [BUILD_DIR] [DELAY_MS]
# Lists a stand-in token of 16 certificates with key pairs and paths at a card
# delay of DELAY_MS (5) per module call, and pkcs11-tool on the same token.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
delay=${2:-5}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target bench_cert_listing
env_file="$build/benchmarks/cert_listing/bench.env"
BENCH=$(sed -n 's/^BENCH=//p' "$env_file")
TOOL=$(sed -n 's/^TOOL=//p' "$env_file")
MODULE=$(sed -n 's/^MODULE=//p' "$env_file")
COUNTING=$(sed -n 's/^COUNTING=//p' "$env_file")
exec "$BENCH" "$TOOL" "$MODULE" "$COUNTING" "$delay"
