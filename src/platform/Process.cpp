#include "platform/Process.h"

#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Text.h"

namespace velquin {

std::string ExecutableDirectory() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const std::string& BootId() {
  static const std::string id = [] {
    std::string text =
        ReadWholeFile("/proc/sys/kernel/random/boot_id", 128).value_or(std::string());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

bool SetCurrentDirectory(const std::string& directory) { return chdir(directory.c_str()) == 0; }

bool ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // malloc_trim reports only whether it released anything; it has no failure to report.
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

unsigned long RaiseOpenFilesLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

namespace {
std::atomic<bool> g_debugLinesOnStderr{true};
}  // namespace

void KeepDebugLinesOffStderr() { g_debugLinesOnStderr.store(false, std::memory_order_relaxed); }

void OutputDebugLine(std::string_view text) {
  if (g_debugLinesOnStderr.load(std::memory_order_relaxed)) {
    // Escaped as the log escapes it: the text may carry a server's words.
    std::string line = EscapeControls(text);
    line.push_back('\n');
    // Nobody to tell when stderr cannot be written (closed, a full pipe); the log still gets it.
    [[maybe_unused]] const bool shown = WriteAll(STDERR_FILENO, line);
  }
  LogDetail(text);
}

}  // namespace velquin
