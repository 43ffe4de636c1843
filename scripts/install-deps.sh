#!/bin/sh
# Installs the Debian packages listed in scripts/deps.txt (needs root or sudo) and the test tools
# that come from npm.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
pkgs=$(grep -v '^#' "$here/deps.txt" | tr '\n' ' ')
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    # shellcheck disable=SC2086
    $sudo apt-get install -y -q $missing
fi

# Node.js from another source than Debian's may bring npm itself; Debian's npm package would
# conflict with it, so it is asked for only when no npm is there.
if ! command -v npm >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q npm
fi

# The accessibility engine the end-to-end tests inject into the page, from npm at the pinned version.
if [ ! -f "$here/../tests/accessibility/node_modules/axe-core/axe.min.js" ]; then
    npm ci --prefix "$here/../tests/accessibility" --no-audit --no-fund --loglevel=error
fi

# The linter the test command runs over the page's modules, from npm at the pinned version.
if [ ! -x "$here/../ui/node_modules/.bin/eslint" ]; then
    npm ci --prefix "$here/../ui" --no-audit --no-fund --loglevel=error
fi
