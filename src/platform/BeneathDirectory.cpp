#include "platform/BeneathDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileSystem.h"

namespace velquin {
namespace {

constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One level below `parent`, never through a link. A link answers ENOTDIR to O_DIRECTORY with
// O_NOFOLLOW, like a plain file; ELOOP says what it really is.
FileDescriptor OpenLevel(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), kDirectoryHandle | O_NOFOLLOW);
  if (fd >= 0) return FileDescriptor(fd);
  const int error = errno;
  struct stat info {};
  if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    errno = ELOOP;
  } else {
    errno = error;
  }
  return FileDescriptor();
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.Release();
  }
  return *this;
}

int FileDescriptor::Release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

FileDescriptor OpenDirectoryBeneath(const std::string& top, std::string_view relativeDir,
                                    bool create, mode_t mode) {
  FileDescriptor current(::open(top.c_str(), kDirectoryHandle));
  if (!current.Valid() && errno == ENOENT && create && CreateDirectoryTree(top, mode)) {
    current = FileDescriptor(::open(top.c_str(), kDirectoryHandle));
  }
  if (!current.Valid()) return current;
  return OpenDirectoryBeneathAt(current.Get(), relativeDir, create, mode);
}

FileDescriptor OpenDirectoryBeneathAt(int top, std::string_view relativeDir, bool create,
                                      mode_t mode) {
  // The levels below top are owned here; top itself stays the caller's.
  FileDescriptor current;
  auto at = [&] { return current.Valid() ? current.Get() : top; };
  while (!relativeDir.empty()) {
    const size_t slash = relativeDir.find('/');
    const std::string name(relativeDir.substr(0, slash));
    relativeDir =
        slash == std::string_view::npos ? std::string_view() : relativeDir.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return FileDescriptor();
    }
    FileDescriptor next = OpenLevel(at(), name);
    // Another thread may make the same level at the same moment; that still leaves the
    // directory we need, which the second open finds.
    if (!next.Valid() && errno == ENOENT && create) {
      if (::mkdirat(at(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return FileDescriptor();
      }
      next = OpenLevel(at(), name);
    }
    if (!next.Valid()) return next;
    current = std::move(next);
  }
  if (current.Valid()) return current;
  // No level below top: the caller still gets a handle of its own.
  return FileDescriptor(::fcntl(top, F_DUPFD_CLOEXEC, 0));
}

FileDescriptor OpenFileToContinue(int dir, const std::string& name) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open; for a regular file
  // the flag changes nothing, and it is taken away again below.
  FileDescriptor fd(
      ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return fd;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return FileDescriptor();
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return FileDescriptor();
  }
  // A second name (a hard link planted beside or outside) would receive every byte written.
  if (info.st_nlink != 1) {
    errno = EMLINK;
    return FileDescriptor();
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileDescriptor();
  return fd;
}

}  // namespace velquin
