#!/usr/bin/env bash
# Installs the Debian packages that are missing and configures a build tree: Ninja, optimised with debug
# information. Usage: scripts/configure.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=$1
shift
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
