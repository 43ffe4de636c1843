#!/bin/sh
# Sets up and runs all the tests:
#   scripts/test.sh [--sanitize address,undefined|thread] [--labels REGEX] [--exclude REGEX]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
labels=""
exclude=""
builddir="$root/build"
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitize="$2"; shift 2 ;;
        --labels) labels="$2"; shift 2 ;;
        --exclude) exclude="$2"; shift 2 ;;
        --build-dir) builddir="$2"; shift 2 ;;
        *) echo "usage: $0 [--sanitize LIST] [--labels REGEX] [--exclude REGEX] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done
[ -n "$sanitize" ] && [ "$builddir" = "$root/build" ] && builddir="$root/build-$(echo "$sanitize" | tr ',' '-')"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$builddir" -G Ninja -DVELANTO_SANITIZE="$sanitize"
cmake --build "$builddir"
set -- --test-dir "$builddir" --output-on-failure -j "$(nproc)"
[ -n "$labels" ] && set -- "$@" -L "$labels"
[ -n "$exclude" ] && set -- "$@" -E "$exclude"
ctest "$@"
