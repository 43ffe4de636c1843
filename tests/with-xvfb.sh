#!/bin/sh
# Runs a command on a private Xvfb display, a private session bus and a private runtime folder,
# so that tests can start real windows in parallel without a desktop.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
runtime=$(mktemp -d)
chmod 700 "$runtime"
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display <"$fifo"
rm -f "$fifo"
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$runtime"' EXIT INT TERM
export DISPLAY=":$display"
export GDK_BACKEND=x11
# Only the tests of what assistive technology gets (VELANTO_AT_BRIDGE=1) reach the accessibility bus;
# they start it themselves inside the private session.
if [ "${VELANTO_AT_BRIDGE:-0}" = 1 ]; then
  unset NO_AT_BRIDGE
else
  export NO_AT_BRIDGE=1
fi
export XDG_RUNTIME_DIR="$runtime"
status=0
dbus-run-session --config-file="$here/dbus-session.conf" -- "$@" || status=$?
exit $status
