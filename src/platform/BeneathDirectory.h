// Reaching the files below one directory without ever leaving it. Every directory on the way
// is opened by name from the one before it, and a symbolic link is never followed on the way,
// so a link somewhere in the tree (one that leads elsewhere) cannot turn a write meant for the
// tree into a write outside it. The directory's own path may hold links: whoever named it
// chose them. Any thread: plain functions over descriptors, and an owner of one descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velquin {

// Owns one file descriptor and closes it when it goes. Any thread, one owner at a time.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release();

 private:
  int m_fd = -1;
};

// The directory `relativeDir` below the directory `top` (a path, which may hold links),
// opened as a handle for the *at calls (O_PATH). `relativeDir` is a list of names separated
// by "/"; empty names and "." are passed over. Each level is opened from the one before it,
// refusing a symbolic link (ELOOP) and ".." (EXDEV); with `create`, a level that is missing is
// made with `mode` (less the umask), and so is `top` when it is missing itself. Invalid with
// errno set when a level cannot be reached or made.
FileDescriptor OpenDirectoryBeneath(const std::string& top, std::string_view relativeDir,
                                    bool create, mode_t mode = 0755);

// The same below `top`, an open directory handle that stays the caller's: a caller that
// reaches many files below one directory opens that directory once, not once per file.
// Missing levels are made with `create`, but never `top` itself.
FileDescriptor OpenDirectoryBeneathAt(int top, std::string_view relativeDir, bool create,
                                      mode_t mode = 0755);

// Opens an existing file in the directory `dir` (a descriptor) to continue writing it, for
// reading and writing at its start: never through a symbolic link (ELOOP), and only when it is
// a regular file (EINVAL otherwise) with exactly one name (EMLINK otherwise), so that bytes
// written to it can reach no other file. Invalid with errno set on failure.
FileDescriptor OpenFileToContinue(int dir, const std::string& name);

}  // namespace velquin
