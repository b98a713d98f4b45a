#!/usr/bin/env bash
# Installs the Debian packages that hx5 needs, when any is missing. Usage: scripts/deps.sh [SET]
# SET is demo (building the server, the library, hx5-demo and hx5play, and running the demo) or test (the
# default: everything CI does, the tests, benchmarks, fuzzing, formatting and the Debian packages).
set -euo pipefail
set=${1:-test}

demo=(
  cmake ninja-build g++ pkg-config
  libcairo2-dev libpixman-1-dev libx11-dev libxext-dev libxrandr-dev libxrender-dev libxcursor-dev libxfixes-dev libx11-xcb-dev libxcb-shm0-dev libxtst-dev
  libxcomposite-dev
  xvfb
)
test=(
  "${demo[@]}"
  libxres-dev libxdamage-dev libgtest-dev libbenchmark-dev
  xauth openbox x11-utils groff-base
  clang libclang-rt-14-dev clang-format
  dpkg-dev file binutils lintian
  gfortran python3-numpy python3-pytest
)
case $set in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [demo|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "hx5 needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
