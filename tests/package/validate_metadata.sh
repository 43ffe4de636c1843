#!/bin/sh
# The desktop file, the AppStream metainfo and the manual pages as their validators see them.
# usage: validate_metadata.sh DESKTOP_FILE METAINFO MANPAGE...
set -u
desktop=$1 metainfo=$2
shift 2
failures=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "--- desktop-file-validate $desktop"
desktop-file-validate "$desktop" >"$out" 2>&1 || failures=$((failures + 1))
cat "$out"
[ -s "$out" ] && { echo "FAIL: desktop-file-validate has remarks"; failures=$((failures + 1)); }

echo "--- appstreamcli validate $metainfo"
appstreamcli validate --no-net "$metainfo" >"$out" 2>&1 || failures=$((failures + 1))
cat "$out"
grep -qE '^[EW]:' "$out" && { echo "FAIL: AppStream errors or warnings"; failures=$((failures + 1)); }

for page in "$@"; do
    echo "--- man --warnings $page"
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$out" >/dev/null ||
        failures=$((failures + 1))
    cat "$out"
    [ -s "$out" ] && { echo "FAIL: groff warns about $page"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "all clean"
exit "$failures"
