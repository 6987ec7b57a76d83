/*
 * Threads draw jobs from one shared counter over an index list sorted by size, while a single
 * large job can also be given libzstd's own workers.
 */
#include "publish/EveryCore.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "platform/Threads.h"

namespace velquin::publish {

void WorkLargestFirst(const std::vector<uint64_t>& sizes, const std::function<void(size_t)>& work) {
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices, not sizes, so work gets positions in the caller's list: sizes {5, 9, 9} give
  // the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  const size_t threads =
      std::min<size_t>(UsableCores(), std::max<size_t>(1, order.size()));
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    // The atomic increment hands each position to one thread only; each thread stops at its first
    // position past the end.
    for (size_t i = next++; i < order.size(); i = next++) work(order[i]);
  };
  RunOnThreads(threads, worker);
}

int SetZstdWorkers(ZSTD_CCtx_s* ctx, uint64_t bytes) {
  if (bytes < kZstdWorkersFrom) return 0;
  // A library built without threads has 0 as its upper bound: the encoder stays as it is.
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  const int cores = static_cast<int>(std::min<size_t>(UsableCores(), 256));
  const int workers = ZSTD_isError(bounds.error) ? 0 : std::min(cores, bounds.upperBound);
  // A refused setting also returns 0, so a positive result means the encoder accepted that count.
  if (workers < 1 || ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, workers))) return 0;
  return workers;
}

}  // namespace velquin::publish
