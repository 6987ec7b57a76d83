#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileSystem.h"

namespace velquin {
namespace {

FileWriteResult Failed(FileWriteResult::Step step, int error, std::string tempPath = {}) {
  FileWriteResult result;
  result.failed = step;
  result.error = error;
  result.tempPath = std::move(tempPath);
  return result;
}

// The directory part of path, "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the temporary file, removing once whatever an earlier run left under its name.
int CreateTemporary(const std::string& temp) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || attempt > 0) return fd;
    // unlink removes a link itself, never what it names. A directory stays, and the second
    // attempt fails.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      errno = EEXIST;
      return -1;
    }
  }
}

}  // namespace

std::string TemporaryPathFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return head + "." + name + ".tmp-" + std::to_string(::gettid());
}

bool SyncParentDirectory(const std::string& path) {
  const int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that cannot sync a directory reports EINVAL; there is nothing more to do.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

FileWriteResult SyncAndRename(int fd, const std::string& tempPath, const std::string& finalPath) {
  using Step = FileWriteResult::Step;
  if (::fsync(fd) != 0) return Failed(Step::Sync, errno, tempPath);
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) return Failed(Step::Rename, errno, tempPath);
  if (!SyncParentDirectory(finalPath)) return Failed(Step::SyncDirectory, errno, tempPath);
  FileWriteResult done;
  done.tempPath = tempPath;
  return done;
}

FileWriteResult WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  using Step = FileWriteResult::Step;
  const std::string temp = TemporaryPathFor(path);
  const int fd = CreateTemporary(temp);
  if (fd < 0) return Failed(Step::Create, errno);
  const auto fail = [&](Step step, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Failed(step, error, temp);
  };
  if (::fchmod(fd, mode) != 0) return fail(Step::Create, errno);
  if (!WriteAll(fd, bytes)) return fail(Step::Write, errno);
  if (::fsync(fd) != 0) return fail(Step::Sync, errno);
  // Closed before the rename: a file whose close reports an error is not put in place.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Failed(Step::Sync, error, temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Failed(Step::Rename, error, temp);
  }
  if (!SyncParentDirectory(path)) return Failed(Step::SyncDirectory, errno, temp);
  FileWriteResult done;
  done.tempPath = temp;
  return done;
}

void StartWriteBack(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace velquin
