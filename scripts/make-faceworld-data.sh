#!/usr/bin/env bash
# Regenerates the face-world data that the repository ships, from fixed
# seeds: the head's face-model files, the default video with its label file
# and the README's contact sheet. The FaceWorld tests check that the shipped
# files are what the tool writes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelvane-faceworld
tool="$build/tools/FaceWorld/kelvane-faceworld"

"$tool" model "$root/Samples/data/models" --name kelvane-head
mkdir -p "$root/Samples/Tavrenix/data/videos"
"$tool" video "$root/Samples/Tavrenix/data/videos/driver_monitoring_1.mp4" \
  --preset driver --frames 150 --fps 25 --seed 3
mkdir -p "$root/docs"
"$tool" sheet "$root/docs/faceworld.png" --cols 8 --rows 3 --tile 128 --seed 2
