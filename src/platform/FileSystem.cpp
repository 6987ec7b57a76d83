#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velquin {

bool PathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectoryTree(std::string path, mode_t mode) {
  if (path.empty()) return true;
  NormalizePath(path, true);
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (slash == 0) continue;  // the root of an absolute path
    const std::string prefix = path.substr(0, slash);
    if (IsDirectory(prefix)) continue;
    // Another thread or program may create the same level at the same moment; that still
    // leaves the directory we need, so only a level that is not a directory afterwards fails.
    if (::mkdir(prefix.c_str(), mode) != 0 && !(errno == EEXIST && IsDirectory(prefix))) {
      return false;
    }
  }
  return true;
}

void NormalizePath(std::string& path, bool appendSlash) {
  if (path.empty()) return;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (appendSlash && path.back() != '/') path.push_back('/');
}

void NormalizeUrl(std::string& url) { std::replace(url.begin(), url.end(), '\\', '/'); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t limit, ReadFrom from) {
  return ReadWholeFileAt(AT_FDCWD, path, limit, from);
}

std::optional<std::string> ReadWholeFileAt(int dir, const std::string& name, size_t limit,
                                           ReadFrom from) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open until someone
  // writes into it; for a regular file the flag changes nothing.
  if (from == ReadFrom::RegularFile) flags |= O_NONBLOCK;
  const int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0) return std::nullopt;
  const auto fail = [fd](int error) -> std::optional<std::string> {
    ::close(fd);
    errno = error;
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (from == ReadFrom::RegularFile && !S_ISREG(st.st_mode)) return fail(EINVAL);
  std::string content;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return fail(EFBIG);
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // The size can grow while it is read; the limit holds for what is read.
    if (static_cast<size_t>(n) > limit - content.size()) return fail(EFBIG);
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace velquin
