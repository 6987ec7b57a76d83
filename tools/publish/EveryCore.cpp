/*
 * Sorts the job indices by size, then lets the calling thread and its helpers each take the next
 * one from a shared atomic counter until the list runs out, so no index is handed out twice.
 */
#include "publish/EveryCore.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

namespace velquin::publish {

void WorkLargestFirst(const std::vector<uint64_t>& sizes, const std::function<void(size_t)>& work) {
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  // hardware_concurrency may return 0, hence the floor of one. With 8 cores and 3 jobs this gives
  // 3 threads, 2 of them helpers.
  const size_t threads =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, order.size()));
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t i = next++; i < order.size(); i = next++) work(order[i]);
  };
  std::vector<std::thread> helpers;
  for (size_t slot = 1; slot < threads; ++slot) helpers.emplace_back(worker);
  worker();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace velquin::publish
