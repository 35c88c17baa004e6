#!/usr/bin/env bash
# Sets up, builds Release with the benchmarks and runs the speed comparison
# (bench/Comparison/TrackComparison.cpp): Kelvane's track, OpenCV's cascade
# classifier, decode and encode on the same frames, Kelvane's whole
# per-frame step and its peak memory. Arguments go to the program:
#   scripts/perf.sh [--passes N] [--warmup N] [--frames N] [--cascade FILE]
#                   [--kelvane FILE] [[configuration.cfg] video]
# Without a video it uses the classical configuration (the speed targets are
# the classical path's) and the default video. JOBS sets the build's parallel
# jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target TrackComparison
exec "$build/bench/TrackComparison" "$@"
