#pragma once
// Work spread over threads whose results do not depend on the thread count:
// every index is handled by exactly one call, results go to per-index slots,
// and the caller combines them in index order.

#include <cstddef>
#include <functional>

namespace trainers {

// Calls fn(i) for i = 0 .. n - 1 on min(threads, n) threads (the caller
// included; fewer than 1 counts as 1) and returns when all are done. The
// first exception thrown by fn is rethrown here after every thread stopped.
void parallelFor(size_t n, int threads, const std::function<void(size_t)>& fn);

// Calls fn(begin, end) on consecutive blocks of [0, n) of at most blockSize
// indices each, spread over threads like parallelFor.
void parallelBlocks(size_t n, size_t blockSize, int threads, const std::function<void(size_t, size_t)>& fn);

}  // namespace trainers
