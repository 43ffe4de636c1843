#!/bin/sh
# Page responsiveness during a slow background operation: with every module call delayed by
# TAVRIN_DELAY_MS (200 by default), the longest gap between ticks of a 10 ms timer in the
# page while a certificate listing runs. Goal: below 50 ms.
# usage: benchmarks/page_responsiveness/run.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
stage="$build/stage"
host="$build/webext/tests/velanto-webext-page-host"
tool="$stage/bin/tavrin-token"
for f in "$host" "$tool" "$stage/lib/Brennet/libtavrin.so" \
         "$stage/lib/velanto/web-extensions/libvelanto-webext.so" "$build/fixtures/rsa2048.p12"; do
    [ -e "$f" ] || { echo "run.sh: missing $f (build the tree first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/tokens"
printf 'lib: %s\n' "$stage/lib" >"$work/libconf"
"$tool" create "$work/tokens/bench.tok" --label Bench --user-pin 123456 >/dev/null
# A few certificates besides the one the page imports, so the listing has work to do.
for cert in p256 leaf intermediate-ca root-ca; do
    "$tool" add "$work/tokens/bench.tok" --cert "$build/fixtures/$cert.der" >/dev/null
done
p12hex=$(od -An -v -tx1 "$build/fixtures/rsa2048.p12" | tr -d ' \n')
config=$(printf '{"userPin": "123456", "p12Password": "test1234", "p12Hex": "%s"}' "$p12hex")

out="$work/out.txt"
BN_LIBCONF="$work/libconf" TAVRIN_TOKEN_DIR="$work/tokens" TAVRIN_DELAY_MS="${TAVRIN_DELAY_MS:-200}" \
    "$root/tests/with-xvfb.sh" "$host" --extensions-dir "$stage/lib/velanto/web-extensions" \
    --page "$root/benchmarks/page_responsiveness/page.html" --config "$config" --timeout 280 \
    >"$out" 2>"$work/err.txt" || { cat "$out" "$work/err.txt" >&2; exit 1; }
grep -E '^(import|certificate listing|listing answered)' "$out"
gap=$(sed -n 's/^RESULT longest_gap_ms=//p' "$out")
echo "page responsiveness: longest timer gap during the listing ${gap} ms (goal: below 50 ms," \
     "TAVRIN_DELAY_MS=${TAVRIN_DELAY_MS:-200})"
