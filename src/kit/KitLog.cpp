#include "kit/KitLog.h"

#include <cstdio>
#include <mutex>

namespace velquin::kit {

namespace {
std::mutex g_lock;
std::function<void(const std::string&)> g_sink;
}  // namespace

void KitLog(const std::string& record) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    sink = g_sink;
  }
  if (sink) {
    sink(record);
    return;
  }
  std::fprintf(stderr, "%s\n", record.c_str());
}

void SetKitLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_sink = std::move(sink);
}

}  // namespace velquin::kit
