#!/usr/bin/env bash
# Installs what the build and tests need on a fresh Debian machine (as root).
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
      libbenchmark-dev libjsoncpp-dev libsimpleini-dev libsndfile1-dev nettle-dev pkg-config
      libcairo2-dev libpugixml-dev libzip-dev libx11-dev libxtst-dev xvfb xdotool x11-apps
      fonts-dejavu-core fonts-wqy-microhei zip lld)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
