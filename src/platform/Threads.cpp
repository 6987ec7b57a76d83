#include "platform/Threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace velquin {

void RunOnThreads(size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> helpers;
  for (size_t slot = 1; slot < threads; ++slot) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer do the same work
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace velquin
