#!/bin/sh
# Builds Velanto, creates the demo token and starts the application on it.
#
#   scripts/run-demo.sh            build, make the demo token, start Velanto on it
#   scripts/run-demo.sh --prepare  build and make the demo token only (used by the benchmarks)
#
# It builds only what the demo needs (the build target "demo": the program, its extension, the
# stand-in module and tavrin-token); scripts/test.sh builds everything. On a desktop ($DISPLAY
# or $WAYLAND_DISPLAY set) the window opens there. Without one, Velanto runs on a private Xvfb
# display; once the token information is shown, a screenshot of the window is written to
# build/demo/velanto.png and the demo ends. VELANTO_BUILD_DIR chooses another build folder
# than build/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VELANTO_BUILD_DIR:-$root/build}"
demo="$build/demo"
tokens="$demo/tokens"
config="$demo/libconf"
screenshot="$demo/velanto.png"
fixtures="$build/fixtures"
tool="$build/stage/bin/tavrin-token"

user_pin=1234
admin_pin=12345678
sign_pin=5678
# Full policy: 4 to 12 characters, digits only; the other rules are left out.
policy=010000040c010000ffff000000ffff00000000000000

"$root/scripts/install-deps.sh"
mkdir -p "$demo"
log="$demo/build.log"
echo "Building the demo in $build (the full log goes to $log)"
if ! { cmake -S "$root" -B "$build" -G Ninja && cmake --build "$build" --target demo; } >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "The build failed; the full log is $log" >&2
    exit 1
fi
# Ninja counts its steps as [done/total]: the last count of the build is its total (nothing shown:
# all was built already).
steps=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 | sed 's/^\[.*\/\([0-9]*\)\]$/\1/')
steps=${steps:-0}
echo "Built: $steps steps (program, extension, stand-in module, tavrin-token, test certificates)"

rm -rf "$tokens"
mkdir -p "$tokens"
staging=$(mktemp -d "$demo/new.XXXXXX")
card="$staging/demo.token"
"$tool" create "$card" --label "Velanto Demo" --serial "VD-2026-0001" --firmware 2.4 \
    --user-pin "$user_pin" --so-pin "$admin_pin" --sign-pin "$sign_pin" \
    --policy "user=$policy" --policy "admin=$policy" --policy "sign=$policy"
"$tool" add "$card" --cert "$fixtures/rsa2048.pem" --key "$fixtures/rsa2048.key" --label "RSA 2048 Test"
"$tool" add "$card" --cert "$fixtures/leaf.pem" --key "$fixtures/leaf.key" --label "Leaf User"
"$tool" add "$card" --cert "$fixtures/intermediate-ca.pem" --label "Velanto Test Intermediate CA"
"$tool" add "$card" --cert "$fixtures/root-ca.pem" --label "Velanto Test Root CA"
"$tool" add "$card" --cert "$fixtures/p521.pem" --label "P-521 Test"
# Moved in whole, so the module never sees a half-written token.
mv "$card" "$tokens/demo.token"
rmdir "$staging"
printf 'lib: %s\n' "$build/stage/lib" >"$config"

cat <<EOF

Demo token "Velanto Demo" in $tokens
  User PIN:          $user_pin   (4 to 12 digits, 3 tries)
  Administrator PIN: $admin_pin
  Sign PIN:          $sign_pin
  PKCS#12 files to import: $fixtures/*.p12 (password: $(cat "$fixtures/password.txt"))

EOF

[ "${1:-}" = "--prepare" ] && exit 0

export TAVRIN_TOKEN_DIR="$tokens"
export BN_LIBCONF="$config"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$build/stage/bin/velanto"
fi

echo "No display: running on Xvfb; the screenshot goes to $screenshot"
rm -f "$screenshot"
VELANTO_DEMO_SCREENSHOT="$screenshot" VELANTO_DEMO_BINARY="$build/stage/bin/velanto" \
    PYTHONPATH="$root/tests/webdriver" "$root/tests/with-xvfb.sh" python3 - <<'EOF'
import os
import subprocess
import sys
import time

from webdriver import Session

target = os.environ["VELANTO_DEMO_SCREENSHOT"]
# WebKitWebDriver starts velanto itself and tells us when the page has read the token.
with Session(os.environ["VELANTO_DEMO_BINARY"], timeout=60) as session:
    try:
        session.wait_for_script(
            "return document.getElementById('table_val1').textContent === 'Velanto Demo'"
            " && document.getElementById('id_slotList_certificate_info').children.length > 0"
            " && getComputedStyle(document.getElementById('id_cover_background')).display === 'none'",
            timeout=60)
    except TimeoutError:
        sys.exit("the token information never appeared\n" + session.driver_log())
    time.sleep(0.8)  # the splash fades out over half a second
    window = subprocess.run(["xdotool", "search", "--name", "^Velanto$"], capture_output=True,
                            text=True).stdout.split()
    subprocess.run(["import", "-window", window[-1] if window else "root", target], check=True)
print("screenshot:", target)
EOF
