// The single-instance rule: an exclusive lock on a file in a directory that only this user
// can write, one lock per installation. UI thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace velquin {

// The directory that holds the lock: $XDG_RUNTIME_DIR when it is set to an absolute path of a
// directory that belongs to this user and that nobody else may write (a world-writable one
// would let another user hold the lock, and so keep this user's updater from ever showing);
// otherwise a directory of this user's own under tmpBase (created 0700 when missing, and
// refused unless it is a real directory owned by this user without access for others).
// Empty when no safe directory can be had.
std::string LockDirectory(const std::string& tmpBase = "/tmp");

class SingleInstanceLock {
 public:
  enum class Result { Acquired, HeldByAnother, Failed };

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the lock "<directory>/<name>.lock" without waiting. The descriptor is close-on-exec,
  // so a program the updater starts never holds the lock. The lock goes with the process.
  // The holder writes its process id into the file, so that another start can tell whose
  // window to bring to the front (Holder).
  Result TryAcquire(const std::string& directory, const std::string& name);
  // After HeldByAnother: the process id the holder wrote into the lock file; 0 when it wrote
  // none (yet) or the file could not be read.
  pid_t Holder() const { return m_holder; }
  void Release();

 private:
  // The process id written in the lock file open as fd; 0 when there is none.
  static pid_t ReadHolder(int fd);

  int m_fd = -1;
  pid_t m_holder = 0;
};

}  // namespace velquin
