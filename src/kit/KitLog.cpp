#include "kit/KitLog.h"

#include <mutex>

#include "platform/Process.h"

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
  // On stderr as one line, and in the diagnostic log with the program's own lines.
  OutputDebugLine(record);
}

void SetKitLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_sink = std::move(sink);
}

}  // namespace velquin::kit
