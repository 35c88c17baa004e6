#!/usr/bin/env bash
# The long-run check of the tracker: builds kelvane-soak in the sanitizer
# build (build/test, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# it with leak checking at exit.
#
#   scripts/soak.sh [FRAMES] [SEED] [CONFIGURATION]
#
# FRAMES defaults to 10000, SEED to 1, CONFIGURATION to the shipped
# Samples/data configuration. SOAK_OPTIONS adds kelvane-soak options (such as
# "--targets faces" or "--heap-profile"); SOAK_BUILD_JOBS (default 3) sets the
# compile jobs. The exit status is kelvane-soak's: 0 when every check held.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
frames="${1:-10000}"
seed="${2:-1}"
config=()
if [ $# -ge 3 ]; then
  config=("$3")
fi
read -r -a options <<<"${SOAK_OPTIONS:-}"

"$root/scripts/setup.sh"

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=ON \
      -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${SOAK_BUILD_JOBS:-3}" --target kelvane-soak

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/tools/Soak/kelvane-soak" "${options[@]}" "$frames" "$seed" "${config[@]}"
