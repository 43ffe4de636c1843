#!/bin/sh
# Builds and runs the certificate listing benchmark:
#   benchmarks/cert_listing/run.sh [BUILD_DIR] [DELAY_MS] [N...]
# Lists stand-in tokens of N (16, 100 and 500) certificates with key pairs and paths at a
# card delay of DELAY_MS (5) per module call, and pkcs11-tool on the same tokens; then
# Velanto's page draws and scrolls the lists of the tokens of 100 items and more
# (page_scale.py). PAGE=0 leaves the page part out.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
delay=${2:-5}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build"
env_file="$build/benchmarks/cert_listing/bench.env"
BENCH=$(sed -n 's/^BENCH=//p' "$env_file")
TOOL=$(sed -n 's/^TOOL=//p' "$env_file")
MODULE=$(sed -n 's/^MODULE=//p' "$env_file")
COUNTING=$(sed -n 's/^COUNTING=//p' "$env_file")
[ $# -gt 2 ] && shift 2 || set --
[ $# -gt 0 ] || set -- 16 100 500
kept=$(mktemp -d)
trap 'rm -rf "$kept"' EXIT INT TERM
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
BENCH_KEEP_DIR="$kept" "$BENCH" "$TOOL" "$MODULE" "$COUNTING" "$delay" "$@"
[ "${PAGE:-1}" = 0 ] && exit 0
tokens=""
for n in "$@"; do
    [ "$n" -ge 100 ] && tokens="$tokens $kept/certs-$n.token"
done
[ -n "$tokens" ] || exit 0
# shellcheck disable=SC2086
TAVRIN_DELAY_MS="$delay" "$root/tests/with-xvfb.sh" \
    python3 "$root/benchmarks/cert_listing/page_scale.py" "$build" $tokens 2>&1 | grep -v '^dbus-daemon'
