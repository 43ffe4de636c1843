#!/bin/sh
# Runs the bridge page in the real engine three times, each time with a fresh token folder
# holding one stand-in token: first with no initialization data (data found beside the
# module), then with a data folder of its own passed as user data and the French (Canada)
# locale, then with a slow card, leaving a document while a result is still owed to it.
# usage: run-page.sh --host PROGRAM --stage DIR --fixtures DIR --page FILE
set -eu
while [ $# -gt 0 ]; do
    case "$1" in
        --host) host="$2"; shift 2 ;;
        --stage) stage="$2"; shift 2 ;;
        --fixtures) fixtures="$2"; shift 2 ;;
        --page) page="$2"; shift 2 ;;
        *) echo "run-page.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
tool="$stage/bin/tavrin-token"
for f in "$host" "$tool" "$stage/lib/Brennet/libtavrin.so" \
         "$stage/lib/velanto/web-extensions/libvelanto-webext.so" "$fixtures/rsa2048.p12"; do
    [ -e "$f" ] || { echo "run-page.sh: missing $f" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
printf 'lib: %s\n' "$stage/lib" >"$work/libconf"
export BN_LIBCONF="$work/libconf"
p12hex=$(od -An -v -tx1 "$fixtures/rsa2048.p12" | tr -d ' \n')
status=0

run() { # run NAME [host options...]
    name="$1"; shift
    tokens="$work/$name/tokens"
    directory="$work/$name/Zertifikate-ÄÖÜ-証明書"
    mkdir -p "$tokens" "$directory"
    "$tool" create "$tokens/e2e.tok" --label "Velanto E2E" --user-pin 123456 \
        --so-pin 87654321 --serial E2E0001 >/dev/null
    config=$(python3 -c 'import json, sys
a = sys.argv
print(json.dumps({
    "tokenLabel": "Velanto E2E", "userPin": "123456",
    "p12Hex": a[1], "p12Password": "test1234", "commonName": "RSA 2048 Test",
    "directory": a[2],
    "insertTokenArgs": ["create", a[3] + "/inserted.tok", "--label", "Inserted",
                        "--user-pin", "1111"],
    "insertedLabel": "Inserted",
    "locale": a[4] or None,
    "catalogues": a[5].split(",") if a[5] else None,
    "startPhase": a[6] or None,
    "translatedPolicy": a[7] == "yes",
}, ensure_ascii=False))' "$p12hex" "$directory" "$tokens" "${LOCALE_EXPECTED:-}" "${CATALOGUES:-}" \
        "${START_PHASE:-}" "${TRANSLATED_POLICY:-}")
    echo "== $name"
    if [ -n "${HOST_LOCALE:-}" ]; then
        set -- env LC_ALL="$HOST_LOCALE" "$host" "$@"
    else
        set -- "$host" "$@"
    fi
    TAVRIN_TOKEN_DIR="$tokens" TAVRIN_DELAY_MS="${DELAY_MS:-0}" "$@" --extensions-dir "$stage/lib/velanto/web-extensions" \
        --page "$page" --config "$config" --directory-answer "$directory" \
        --tavrin-token "$tool" --timeout 120 || status=1
}

# The catalogues beside the module, when the interface's catalogues are built.
CATALOGUES=$(python3 -c 'import glob, json, sys
ids = []
for f in glob.glob(sys.argv[1] + "/share/velanto/locales/*json"):
    try:
        ids.append(json.load(open(f, encoding="utf-8"))["identifier"])
    except Exception:
        pass
print(",".join(sorted(ids)))' "$stage")
run default-paths

data="$work/data"
mkdir -p "$data/locales"
printf '{"identifier": "en-US", "translations": {}}' >"$data/locales/en-US.json"
printf '{"identifier": "fr-FR", "translations": {}}' >"$data/locales/fr-FR.json"
printf 'not a catalogue' >"$data/locales/notes.txt"
LOCALE_EXPECTED=fr_CA
CATALOGUES=en-US,fr-FR
HOST_LOCALE=fr_CA.UTF-8
TRANSLATED_POLICY=yes
run user-data --user-data "{'data-dir': <'$data'>}"

unset LOCALE_EXPECTED CATALOGUES HOST_LOCALE TRANSLATED_POLICY
START_PHASE=pending1
DELAY_MS=400
run pending
exit $status
