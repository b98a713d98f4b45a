#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing hx5 need, when any is missing.
# Usage: scripts/deps.sh
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  libcairo2-dev libpixman-1-dev libx11-dev libxrandr-dev libxrender-dev libxcursor-dev libxtst-dev libxcomposite-dev libxres-dev libxdamage-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth openbox x11-utils groff-base
  clang libclang-rt-14-dev clang-format
  gfortran python3-numpy python3-pytest
)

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
