#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velquin {

std::string LockDirectory(const std::string& tmpBase) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  // A shared, world-writable place: use a directory that only this user can enter, so that
  // nobody else can take or replace the lock.
  const std::string dir = tmpBase + "/velquin-update-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

SingleInstanceLock::Result SingleInstanceLock::TryAcquire(const std::string& directory,
                                                          const std::string& name) {
  Release();
  if (directory.empty()) return Result::Failed;
  const std::string path = directory + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? Result::HeldByAnother : Result::Failed;
  }
  m_fd = fd;
  return Result::Acquired;
}

void SingleInstanceLock::Release() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace velquin
