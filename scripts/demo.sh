#!/usr/bin/env bash
# Builds hx5 and runs the demo, a whole plot session. Usage: scripts/demo.sh [BUILD_DIR [extra cmake arguments...]]
# It installs only what the demo needs and builds without the tests and benchmarks, in build-demo/ unless
# told otherwise, so that it leaves the tree of scripts/test.sh alone.
# With a display the cursor step waits for you (point, press a key; q ends). Where no display is set, the demo
# starts its own private Xvfb, plays the cursor step itself and writes PNGs of the windows; it says where.
# HX5_DEMO_ARGS passes options to the demo, e.g. HX5_DEMO_ARGS="--headless --out /tmp/demo".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-demo}
shift || true
HX5_DEPS=demo "$top/scripts/configure.sh" "$build" -DHX5_TESTS=OFF -DHX5_BENCH=OFF "$@"
cmake --build "$build" --target hx5 hx5-demo hx5play
# shellcheck disable=SC2086
exec "$build/bin/hx5-demo" ${HX5_DEMO_ARGS:-}
