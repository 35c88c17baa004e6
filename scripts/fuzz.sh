#!/usr/bin/env bash
# Builds the fuzz targets of the file readers (clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, in build/fuzz) and runs them for a bounded time.
#
#   scripts/fuzz.sh [TARGETS|all] [SECONDS] [libFuzzer options...]
#
# TARGETS are target names with or without their fuzz_ prefix (config, lbf,
# ...), separated by commas;
# SECONDS (default 30) is the time per target, 0 for no time limit (then give
# -runs=N). Seeds are written afresh by kelvane-fuzz-seeds; what a run adds is
# kept in build/fuzz/corpus/<target>, findings in build/fuzz/artifacts/<target>,
# logs in build/fuzz/logs. FUZZ_JOBS (default 1) targets run side by side, each
# on one core; FUZZ_BUILD_JOBS (default 4) compile jobs. Exits non-zero when a
# target reports a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
which_target="${1:-all}"
seconds="${2:-30}"
shift $(( $# > 2 ? 2 : $# ))
extra=("$@")

"$root/scripts/setup-fuzz.sh"

build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_BUILD_FUZZ=ON -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}" --target fuzz

targets=()
for src in "$root"/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
if [ "$which_target" != all ]; then
  chosen=()
  IFS=, read -r -a names <<<"$which_target"
  for n in "${names[@]}"; do
    name="fuzz_${n#fuzz_}"
    if [ ! -f "$root/fuzz/$name.cpp" ]; then
      echo "unknown target $n; targets: ${targets[*]#fuzz_}" >&2
      exit 2
    fi
    chosen+=("$name")
  done
  targets=("${chosen[@]}")
fi

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/kelvane-fuzz-seeds" "$seeds"
mkdir -p "$build/logs"

# A small quarantine keeps the large per-input buffers of some readers from
# touching fresh memory on every input (which makes them several times slower).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export OPENCV_LOG_LEVEL=SILENT

# Runs one target; its log goes to build/fuzz/logs/<target>.log.
run_target() {
  local t="$1" short="${1#fuzz_}"
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  local args=(-close_fd_mask=1 -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2048 -print_final_stats=1
              "-artifact_prefix=$artifacts")
  if [ "$seconds" != 0 ]; then
    args+=("-max_total_time=$seconds")
  fi
  if [ -f "$root/fuzz/dict/$short.dict" ]; then
    args+=("-dict=$root/fuzz/dict/$short.dict")
  fi
  if "$build/fuzz/$t" "${args[@]}" "${extra[@]}" "$corpus" "$seeds/$t" >"$log" 2>&1; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
    return 0
  fi
  echo "$t: FINDING (see $log, input in $artifacts)"
  tail -n 40 "$log"
  return 1
}

passed=0
failed=0
jobs="${FUZZ_JOBS:-1}"
pids=()
names=()
finish_one() {
  # Waits for the oldest running target.
  if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do finish_one; done
  run_target "$t" &
  pids+=("$!")
  names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do finish_one; done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
