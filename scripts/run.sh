#!/usr/bin/env bash
# Sets up, builds (Release) and runs Kelvane. Arguments are passed to Kelvane:
#   scripts/run.sh [video]  or  scripts/run.sh [config.cfg video]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

app="$build/Samples/Tavrenix/Kelvane/Kelvane"
if [ ! -x "$app" ]; then
  echo "Kelvane is not there yet: the libraries, tools and benchmarks are built in $build."
  exit 0
fi
cd "$root/Samples/Tavrenix/Kelvane"
exec "$app" "$@"
