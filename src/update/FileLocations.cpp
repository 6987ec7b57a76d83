#include "update/FileLocations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"

namespace velquin {

FileLocations::FileLocations(std::string installDir, const std::string& baseUrl,
                             const std::string& version, const std::vector<std::string>& mirrors)
    : m_installDir(std::move(installDir)),
      m_versionUrl(baseUrl + version + "/"),
      m_top(::open(m_installDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  m_mirrorUrls.reserve(mirrors.size());
  for (const std::string& mirror : mirrors) m_mirrorUrls.push_back(mirror + version + "/");
}

std::string FileLocations::LocalPath(std::string_view name) const {
  std::string path = m_installDir;
  path += name;
  NormalizePath(path, false);
  return path;
}

FileLocations::Place FileLocations::Locate(std::string_view name, bool create) const {
  std::string relative(name);
  NormalizePath(relative, false);
  const size_t slash = relative.rfind('/');
  Place place;
  place.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  relative.resize(slash == std::string::npos ? 0 : slash);
  place.dir = m_top.Valid() ? OpenDirectoryBeneathAt(m_top.Get(), relative, create)
                            : OpenDirectoryBeneath(m_installDir, relative, create);
  return place;
}

std::string FileLocations::LeafOf(std::string_view name) {
  std::string relative(name);
  NormalizePath(relative, false);
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

namespace {
constexpr std::string_view kTempSuffix = ".bak";
}  // namespace

std::string FileLocations::TempPath(std::string_view localPath) {
  std::string path(localPath);
  path += kTempSuffix;
  return path;
}

namespace {
constexpr char kTemporaryMark[] = "user.velquin-update";
constexpr char kTemporaryMarkValue[] = "temporary";
}  // namespace

namespace {

// Without the mark only what a later run may clear is lost (see CreateTemporaryFile).
void MarkTemporaryFile(int fd) {
  (void)fsetxattr(fd, kTemporaryMark, kTemporaryMarkValue, sizeof kTemporaryMarkValue - 1, 0);
}

// The marked file made without a name and then linked under `temp`: a kill between the two
// steps leaves nothing behind. -1 with errno when the name is taken (EEXIST) or the file
// system cannot do this (anything else: the caller makes the file by its name instead).
int CreateNamedLater(int dir, const std::string& temp) {
  FileDescriptor file(openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (!file.Valid()) return -1;
  MarkTemporaryFile(file.Get());
  // Linked through /proc: linking a descriptor itself (AT_EMPTY_PATH) needs a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(file.Get());
  if (linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    file = FileDescriptor();
    errno = error;
    return -1;
  }
  return file.Release();
}

}  // namespace

int FileLocations::CreateTemporaryFile(int dir, const std::string& temp, const std::string& record) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = CreateNamedLater(dir, temp);
    if (fd < 0 && errno != EEXIST) {
      // No nameless files here (or no /proc): by the name, marked at once after it.
      constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
      fd = openat(dir, temp.c_str(), kCreate, 0644);
      if (fd >= 0) MarkTemporaryFile(fd);
    }
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) return -1;
    // What an earlier run left under the name goes first; a file of the user's stays.
    if (!ClearTemporaryName(dir, temp, record)) return -1;
  }
  return -1;
}

bool FileLocations::ClearTemporaryName(int dir, const std::string& temp,
                                       const std::string& record) {
  struct stat info {};
  if (fstatat(dir, temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  bool ours = S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink > 1);
  struct stat kept {};
  if (!ours) ours = fstatat(dir, record.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ours && S_ISREG(info.st_mode)) {
    // Non-blocking and through no link: the name may change under us.
    const FileDescriptor file(
        openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    char value[sizeof kTemporaryMarkValue] = {};
    ours = file.Valid() &&
           fgetxattr(file.Get(), kTemporaryMark, value, sizeof value) ==
               static_cast<ssize_t>(sizeof kTemporaryMarkValue - 1) &&
           std::memcmp(value, kTemporaryMarkValue, sizeof kTemporaryMarkValue - 1) == 0;
  }
  if (!ours) {
    errno = EEXIST;
    return false;
  }
  return unlinkat(dir, temp.c_str(), 0) == 0 || errno == ENOENT;
}

std::optional<std::string_view> FileLocations::InstalledPathOf(std::string_view tempPath) {
  if (!tempPath.ends_with(kTempSuffix)) return std::nullopt;
  return tempPath.substr(0, tempPath.size() - kTempSuffix.size());
}

namespace {
constexpr std::string_view kRecordSuffix = ".bak.resume";
}  // namespace

std::string FileLocations::RecordPath(std::string_view localPath) {
  std::string path(localPath);
  path += kRecordSuffix;
  return path;
}

std::optional<std::string_view> FileLocations::InstalledPathOfRecord(std::string_view recordPath) {
  if (!recordPath.ends_with(kRecordSuffix)) return std::nullopt;
  return recordPath.substr(0, recordPath.size() - kRecordSuffix.size());
}

std::string FileLocations::Url(std::string_view name, size_t source) const {
  std::string url = source == 0 || source > m_mirrorUrls.size() ? m_versionUrl
                                                                 : m_mirrorUrls[source - 1];
  url += name;
  NormalizeUrl(url);
  return url;
}

}  // namespace velquin
