// The single-instance rule: an exclusive lock on a file in the user's private runtime
// directory. UI thread only.
#pragma once

#include <string>

namespace velquin {

// The directory that holds the lock: $XDG_RUNTIME_DIR when it is set to an absolute path of a
// directory, otherwise a directory of this user's own under tmpBase (created 0700 when missing,
// and refused unless it is a real directory owned by this user without access for others).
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
  Result TryAcquire(const std::string& directory, const std::string& name);
  void Release();

 private:
  int m_fd = -1;
};

}  // namespace velquin
