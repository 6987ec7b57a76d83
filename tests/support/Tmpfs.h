// A tmpfs mounted over a directory for one test, taken away again when the test ends, for the
// faults only a file system of its own can give: a full disk, a read-only directory that even
// root cannot write. Mounting needs root (or a user namespace with mount rights); Error() says
// why it could not be had, and the test then skips. Test thread only.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velquin::test {

class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(std::string dir) : m_dir(std::move(dir)) {
    if (mount("velquin-test", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0) {
      m_error = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    m_mounted = true;
  }
  ~ScopedTmpfs() {
    if (m_mounted && umount2(m_dir.c_str(), 0) != 0) umount2(m_dir.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  const std::string& Error() const { return m_error; }
  // Shrinks the file system to what it holds now plus `spare` bytes.
  bool LeaveOnly(uint64_t spare) {
    struct statvfs info {};
    if (statvfs(m_dir.c_str(), &info) != 0) return false;
    const uint64_t used = (info.f_blocks - info.f_bfree) * info.f_frsize;
    const std::string options = "size=" + std::to_string(used + spare);
    return mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                 options.c_str()) == 0;
  }
  bool MakeReadOnly() {
    return mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
  }

 private:
  std::string m_dir;
  std::string m_error;
  bool m_mounted = false;
};

}  // namespace velquin::test
