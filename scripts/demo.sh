#!/usr/bin/env bash
# Builds hx5 and runs the demo, a short host session. Usage: scripts/demo.sh [BUILD_DIR [extra cmake arguments...]]
# Where no display is set, the demo runs on a private Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=${1:-$top/build}
shift || true
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" --target hx5 hx5-demo
if [ -n "${DISPLAY:-}" ]; then
  exec "$build/bin/hx5-demo"
fi
exec xvfb-run -a -s "-screen 0 2560x1440x24" "$build/bin/hx5-demo"
