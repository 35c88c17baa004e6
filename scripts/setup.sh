#!/usr/bin/env bash
# Installs the Debian packages Kelvane needs, and any further packages named
# as arguments. Safe to run again: it only calls apt-get when something is
# missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libopencv-dev
  # OpenCV's face cascades: the baseline that bench/Comparison measures against.
  opencv-data
  libssl-dev
  libfp16-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libonnx-dev libprotobuf-dev protobuf-compiler
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
