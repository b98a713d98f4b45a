#!/usr/bin/env bash
# Builds hx5 and runs every test. Usage: scripts/test.sh [BUILD_DIR [extra cmake arguments...]]
# Each test program starts its own private X server, so no display is needed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true
"$top/scripts/configure.sh" "$build" "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"
