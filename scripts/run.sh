#!/usr/bin/env bash
# Sets up, builds (Release) and runs Kelvane. Arguments are passed to Kelvane:
#   scripts/run.sh [video]  or  scripts/run.sh [config.cfg video]
# Kelvane runs in build/, one level below the repository root, where its
# default paths ../Samples/... lead to the repository's Samples/ files; it
# writes build/output.avi. Relative arguments are taken from build/ too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

cd "$root/build"
exec "$build/Samples/Tavrenix/Kelvane/Kelvane" "$@"
