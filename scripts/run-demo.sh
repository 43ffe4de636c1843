#!/bin/sh
# Builds Velanto, creates the demo token and starts the application on it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja
cmake --build "$root/build"
echo "The application and the demo token join this command as their layers land."
