#!/usr/bin/env bash
# Host to screen against gnuplot and PLplot: installs the peers where it may (as root, through apt-get) or
# says which it skips, builds the benchmark and runs it. Options go to plotbench (README.md beside this file).
# Usage: bench/plots/run.sh [--rounds N] [--quiet SECONDS] [--points N,N...] [--snap FOLDER] ...
# The build tree is $HX5_BUILD, build/ at the top of the source tree by default.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${HX5_BUILD:-$top/build}

installed() {
  local p
  for p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

updated=no
# Makes sure that the Debian packages of one peer are installed, or says why the peer is skipped.
want() {
  local name=$1
  shift
  installed "$@" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "plots: skipping $name: it needs the Debian packages $* (run as root to have them installed)"
    return 1
  fi
  if [ $updated = no ]; then
    apt-get update -qq || true
    updated=yes
  fi
  echo "plots: installing $* for $name"
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null; then
    return 0
  fi
  echo "plots: skipping $name: apt-get could not install $*"
  return 1
}

peers=hx5
targets=(hx5 plotbench plots_hx5)
if want "gnuplot x11" gnuplot-x11; then peers+=,gnuplot; fi
plplot=no
if want "PLplot xwin" libplplot-dev plplot-driver-xwin; then
  peers+=,xwin
  plplot=yes
fi
if want "PLplot xcairo" libplplot-dev plplot-driver-cairo; then
  peers+=,xcairo
  plplot=yes
fi
if [ $plplot = yes ]; then targets+=(plots_plplot); fi

# Configuring again finds libplplot-dev if it has just been installed.
"$top/scripts/configure.sh" "$build" -DHX5_BENCH=ON
cmake --build "$build" --target "${targets[@]}"
exec "$build/bin/plotbench" --peers "$peers" "$@"
