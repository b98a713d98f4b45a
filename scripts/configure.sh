#!/usr/bin/env bash
# Installs the Debian packages that are missing and configures a build tree: Ninja, optimised with debug
# information. Usage: scripts/configure.sh BUILD_DIR [extra cmake arguments...]
# HX5_DEPS names the set of packages that scripts/deps.sh installs (test unless set).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" "${HX5_DEPS:-test}"
build=$1
shift
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
