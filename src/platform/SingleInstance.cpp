#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"

namespace velquin {

std::string LockDirectory(const std::string& tmpBase) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    // Only a directory of this user's that no one else may write: in any other, another user
    // could make the lock file first and hold it.
    struct stat st {};
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 022) == 0) {
      return runtime;
    }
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
  m_holder = 0;
  if (directory.empty()) return Result::Failed;
  const std::string path = directory + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) m_holder = ReadHolder(fd);
    close(fd);
    return error == EWOULDBLOCK ? Result::HeldByAnother : Result::Failed;
  }
  m_fd = fd;
  // Who holds it, for the start that finds it held. Without the id the other start brings
  // no window to the front, which is all that is lost.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    OutputDebugLine("the updater lock " + path +
                    " does not say who holds it: " + std::strerror(errno));
  }
  return Result::Acquired;
}

pid_t SingleInstanceLock::ReadHolder(int fd) {
  char text[24] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\n' || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<pid_t>(pid);
}

void SingleInstanceLock::Release() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace velquin
