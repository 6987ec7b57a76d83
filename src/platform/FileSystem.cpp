#include "platform/FileSystem.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace velquin {

bool PathExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectoryTree(std::string path) {
  if (path.empty()) return true;
  NormalizePath(path, true);
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (slash == 0) continue;  // the root of an absolute path
    const std::string prefix = path.substr(0, slash);
    if (IsDirectory(prefix)) continue;
    // Another thread or program may create the same level at the same moment; that still
    // leaves the directory we need, so only a level that is not a directory afterwards fails.
    if (::mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(prefix))) {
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

}  // namespace velquin
