#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs all tests (in build/test). With KELVANE_SANITIZE=OFF it builds and runs
# them without the sanitizers instead (in build/plain), where the allocator
# hands freed memory straight back. Arguments are passed to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

if [ "${KELVANE_SANITIZE:-ON}" = OFF ]; then
  sanitize=OFF
  build="$root/build/plain"
else
  sanitize=ON
  build="$root/build/test"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE="$sanitize" \
      -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
