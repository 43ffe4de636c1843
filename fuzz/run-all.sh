#!/bin/bash
# Runs every fuzzer of BUILD_DIR for SECONDS seconds on its corpus; non-zero on a crash.
set -euo pipefail
build=${1:?usage: run-all.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run-all.sh BUILD_DIR SECONDS}
fuzzdir=$(cd "$build/fuzz" && pwd)
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
for name in config_reader certificate_details ecc_oid pkcs12_key token_file page_value; do
    binary=$fuzzdir/fuzz_$name
    if [ ! -x "$binary" ]; then
        echo "missing fuzzer: $binary (build the 'fuzzers' target)" >&2
        exit 2
    fi
    # New inputs go to a working corpus, so that the seeds stay as generated.
    work=$fuzzdir/work/$name
    artifacts=$fuzzdir/artifacts/$name/
    mkdir -p "$work" "$artifacts"
    echo "== fuzz_$name for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$work" "$fuzzdir/corpus/$name" 2>"$fuzzdir/fuzz_$name.log"; then
        echo "fuzz_$name failed; see $fuzzdir/fuzz_$name.log and $artifacts" >&2
        tail -n 40 "$fuzzdir/fuzz_$name.log" >&2
        status=1
    else
        grep -E "stat::number_of_executed_units|Done" "$fuzzdir/fuzz_$name.log" | tail -n 2
    fi
done
exit $status
