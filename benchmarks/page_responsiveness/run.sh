#!/bin/sh
# Page responsiveness on a slow token: every module call delayed by TAVRIN_DELAY_MS (200 by
# default), each operation of the page is timed in the real web process (page.html): the
# longest gap of a 10 ms timer in the page while it runs, its wall time from the call to the
# answer, and the module calls it made (the card layer's test proxy logs them). Goals: every
# gap at most 50 ms; every wall time at most 1.2 x calls x TAVRIN_DELAY_MS.
# usage: benchmarks/page_responsiveness/run.sh [BUILD_DIR]   (default: build)
#   HOST, PROXY: the page host and the logging proxy to use (default: BUILD_DIR's own);
#   AT_ONCE: names of the functions that the build measured answers at once (a build from
#   before the callbacks), separated by spaces.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
stage="$build/stage"
host="${HOST:-$build/webext/tests/velanto-webext-page-host}"
proxy="${PROXY:-$build/cardlayer/tests/certs/velanto_cert_proxy_module.so}"
tool="$stage/bin/tavrin-token"
delay="${TAVRIN_DELAY_MS:-200}"
certificates="${CERTIFICATES:-100}"
for f in "$host" "$proxy" "$tool" "$stage/lib/Brennet/libtavrin.so" \
         "$stage/lib/velanto/web-extensions/libvelanto-webext.so" "$build/fixtures/rsa2048.p12"; do
    [ -e "$f" ] || { echo "run.sh: missing $f (build the tree first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/tokens" "$work/chosen"
printf 'module: %s\n' "$proxy" >"$work/libconf"
"$tool" create "$work/bench.tok" --label Bench --user-pin 123456 --so-pin 12345678 >/dev/null
i=1
while [ "$i" -le "$certificates" ]; do
    "$tool" add "$work/bench.tok" --cert "$build/fixtures/rsa2048.der" --id "$(printf '%04x' "$i")" >/dev/null
    i=$((i + 1))
done
mv "$work/bench.tok" "$work/tokens/"
"$tool" create "$work/tokens/other.tok" --label Other --user-pin 123456 >/dev/null
p12hex=$(od -An -v -tx1 "$build/fixtures/rsa2048.p12" | tr -d ' \n')
config=$(python3 -c 'import json, sys
a = sys.argv
print(json.dumps({"userPin": "123456", "soPin": "12345678", "p12Password": "test1234",
                  "p12Hex": a[1], "callLog": a[2], "certificates": int(a[3]),
                  "atOnce": a[4].split(),
                  "insertArgs": ["create", a[5] + "/third.tok", "--label", "Third", "--user-pin", "123456"],
                  "removeArgs": ["remove", a[5] + "/third.tok"]}))' \
    "$p12hex" "$work/calls.log" "$certificates" "${AT_ONCE:-}" "$work/tokens")

out="$work/out.txt"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
BN_LIBCONF="$work/libconf" CERT_PROXY_TARGET="$stage/lib/Brennet/libtavrin.so" \
CERT_PROXY_LOG_FILE="$work/calls.log" TAVRIN_TOKEN_DIR="$work/tokens" TAVRIN_DELAY_MS="$delay" \
    "$root/tests/with-xvfb.sh" "$host" --extensions-dir "$stage/lib/velanto/web-extensions" \
    --page "$root/benchmarks/page_responsiveness/page.html" --config "$config" \
    --directory-answer "$work/chosen" --tavrin-token "$tool" --timeout 1500 \
    >"$out" 2>"$work/err.txt" || { cat "$out" "$work/err.txt" >&2; exit 1; }
grep -E '^listing answered' "$out"
sed -n 's/^ROW //p' "$out" | awk -F'|' -v delay="$delay" '
    BEGIN { printf "| Operation | Longest gap (ms) | Wall (ms) | Module calls | Wall / (calls x %d ms) |\n", delay
            print "|---|---|---|---|---|" }
    { ratio = $4 > 0 ? sprintf("%.2f", $3 / ($4 * delay)) : "-"
      printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, ratio
      if ($2 > 50) gaps++
      if ($4 > 0 && $3 > 1.2 * $4 * delay) walls++ }
    END { printf "goals: every gap <= 50 ms: %s; every wall <= 1.2 x calls x %d ms: %s\n",
                 gaps ? "NOT met (" gaps ")" : "met", delay, walls ? "NOT met (" walls ")" : "met" }'
