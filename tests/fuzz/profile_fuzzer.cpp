// Reads keys from an arbitrary profile file: the input is written to one temporary file,
// created once, and read the way the updater reads version.ini.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Profile.h"
#include "platform/TextConv.h"

namespace {

std::string g_path;

void RemoveFile() {
  if (!g_path.empty()) unlink(g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                        "/velquin-profile-fuzz-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  close(fd);
  g_path = pattern;
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  close(fd);

  // The fallback holds a byte a value can never hold after trimming, so it is told apart.
  const std::string fallback = "\n";
  const std::string version = velquin::ProfileReadString(g_path, "Version", "version", fallback, 23);
  if (version != fallback) {
    if (version.size() > size) std::abort();
    if (velquin::Utf8ToUtf16(version).size() > 23) std::abort();
  }
  velquin::ProfileReadInt(g_path, "Version", "GrayID", 0);
  velquin::ProfileReadString(g_path, "version", "GRAYID", "");
  velquin::ProfileReadInt(g_path, "", "", 7);
  return 0;
}
