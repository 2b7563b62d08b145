#!/usr/bin/env bash
# Installs the Debian packages the build and its tests need (chromium opens the report pages);
# only the missing ones. With the argument "fuzz",
# also the compiler and runtime of the fuzz targets (clang with libFuzzer and the sanitizers); with
# "device", also the device build's cross compiler for aarch64, qemu-user that runs its programs,
# and GoogleTest's sources, which it builds for the device.
set -euo pipefail
packages=(cmake ninja-build g++ make git ccache libgtest-dev libgmock-dev libbenchmark-dev
          libprotobuf-dev protobuf-compiler libcereal-dev nlohmann-json3-dev libcxxopts-dev
          libboost-dev swig python3 python3-dev zlib1g-dev clang-format-14 chromium libjemalloc2)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [ "${1:-}" = device ]; then
  packages+=(g++-aarch64-linux-gnu qemu-user googletest)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
