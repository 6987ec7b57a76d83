#include "update/StaleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>

#include <unordered_map>
#include <unordered_set>

#include "core/Md5.h"
#include "core/ValueForms.h"
#include "platform/BeneathDirectory.h"
#include "platform/LogFile.h"
#include "platform/Text.h"
#include "update/PreviousVersion.h"

namespace velquin {
namespace {

// The name as the updater reaches the file: components joined by "/", passing over "." and
// empty ones, so that "a\b", "./a/b" and "a//b" are one file.
std::string ReachedName(std::string_view name) {
  std::string reached;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!reached.empty()) reached += '/';
      reached += component;
    }
    start = end + 1;
  }
  return reached;
}

void Log(const std::string& name, const std::string& what) {
  LogDetail("removed file " + name + ": " + what);
}

// The directory part of a reached name ("" at the top) and its last component.
std::pair<std::string, std::string> Split(const std::string& reached) {
  const size_t slash = reached.rfind('/');
  if (slash == std::string::npos) return {std::string(), reached};
  return {reached.substr(0, slash), reached.substr(slash + 1)};
}

// Removes the directory `relative` and those above it while each is empty.
void RemoveEmptyDirectories(const std::string& installDir, std::string relative) {
  while (!relative.empty()) {
    auto [parent, leaf] = Split(relative);
    const FileDescriptor dir = OpenDirectoryBeneath(installDir, parent, false);
    // rmdir removes only an empty directory, and never through a link (ENOTDIR).
    if (!dir.Valid() || unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOTEMPTY && errno != EEXIST) {
        LogDetail("removed file's directory " + relative + ": not removed: " +
                  std::strerror(errno));
      }
      return;
    }
    LogDetail("removed the empty directory " + relative);
    relative = std::move(parent);
  }
}

// Removes one stale file; true when it was removed.
bool RemoveOne(const std::string& installDir, const RemovedItem& item, PreviousStore* store) {
  ManifestEntry probe;
  probe.name = item.name;
  probe.hash = item.hash;
  if (const EntryProblem problem = CheckEntry(probe); problem != EntryProblem::None) {
    Log(item.name, std::string("refused: ") + DescribeProblem(problem));
    return false;
  }
  if (IsInstallationFile(item.name)) {
    Log(item.name,
        std::string("refused: ") + DescribeRefusal(EntryRefusal::InstallationFile));
    return false;
  }
  // A release may give the installation another key, never take its key away: without it
  // every manifest would be accepted unsigned.
  if (IsKeyFile(item.name)) {
    Log(item.name, "refused: the installation's key is replaced by a release, never removed");
    return false;
  }
  // Only a file known to be the release's own goes: without its digest there is no telling.
  if (!IsMd5Text(item.hash)) {
    Log(item.name, "refused: the hash \"" + item.hash + "\" is no MD5");
    return false;
  }
  const std::string reached = ReachedName(item.name);
  const auto [relativeDir, leaf] = Split(reached);
  const FileDescriptor dir = OpenDirectoryBeneath(installDir, relativeDir, false);
  if (!dir.Valid()) {
    // Missing, or its directory is a file of the new release now: gone either way.
    if (errno != ENOENT && errno != ENOTDIR) {
      Log(item.name, std::string("not reached: ") + std::strerror(errno));
    }
    return false;
  }
  struct stat info {};
  if (fstatat(dir.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) Log(item.name, std::string("not reached: ") + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    Log(item.name, "kept: not a regular file");
    return false;
  }
  const std::string current = GetFileMd5At(dir.Get(), leaf.c_str(), false);
  if (current.empty() || !EqualsNoCaseAscii(current, item.hash)) {
    Log(item.name, "kept: its content is not the release's");
    return false;
  }
  if (store) store->Keep(dir.Get(), leaf, item.name);
  if (unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
    Log(item.name, std::string("not removed: ") + std::strerror(errno));
    return false;
  }
  Log(item.name, "removed");
  RemoveEmptyDirectories(installDir, relativeDir);
  return true;
}


// The Removed list by the name the updater reaches each file with, for the files it may
// remove at all (a safe name, not the installation's own, an MD5).
std::unordered_map<std::string, std::string> ListedFiles(const std::vector<RemovedItem>& removals) {
  std::unordered_map<std::string, std::string> listed;
  for (const RemovedItem& item : removals) {
    ManifestEntry probe;
    probe.name = item.name;
    if (CheckEntry(probe) != EntryProblem::None || IsInstallationFile(item.name) ||
        IsKeyFile(item.name) || !IsMd5Text(item.hash)) {
      continue;
    }
    listed.emplace(ReachedName(item.name), AsciiLower(item.hash));
  }
  return listed;
}

// A directory tree deeper than this is no release's.
constexpr int kMaxDepth = 256;

// One directory opened for reading its entries: never through a link.
struct OpenedDir {
  DIR* dir = nullptr;
  explicit OpenedDir(int parent, const std::string& leaf) {
    const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    dir = fdopendir(fd);
    if (!dir) close(fd);
  }
  ~OpenedDir() {
    if (dir) closedir(dir);
  }
  OpenedDir(const OpenedDir&) = delete;
  OpenedDir& operator=(const OpenedDir&) = delete;
  // The names in it but "." and ".."; false with errno set when they cannot be read.
  bool Names(std::vector<std::string>& names) {
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view leaf = entry->d_name;
      if (leaf != "." && leaf != "..") names.emplace_back(leaf);
      errno = 0;
    }
    return errno == 0;
  }
};

// Whether the tree of `leaf` in `parent` (reached as `reached` in the install directory) holds
// only files the list names with their content, and directories.
Expected<void> CheckTree(int parent, const std::string& leaf, const std::string& reached,
                         const std::unordered_map<std::string, std::string>& listed, int depth) {
  if (depth > kMaxDepth) return Fail(reached + " lies too deep to be the release's");
  OpenedDir opened(parent, leaf);
  std::vector<std::string> names;
  if (!opened.dir || !opened.Names(names)) {
    return Fail(reached + " cannot be read: " + std::strerror(errno), errno);
  }
  const int fd = dirfd(opened.dir);
  for (const std::string& name : names) {
    const std::string path = reached + "/" + name;
    struct stat info {};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(path + " cannot be read: " + std::strerror(errno), errno);
    }
    if (S_ISDIR(info.st_mode)) {
      if (Expected<void> inner = CheckTree(fd, name, path, listed, depth + 1); !inner) return inner;
      continue;
    }
    const auto it = listed.find(path);
    if (!S_ISREG(info.st_mode) || it == listed.end()) {
      return Fail(path + " is not a file the older release listed");
    }
    if (GetFileMd5At(fd, name.c_str(), false) != it->second) {
      return Fail(path + " is not as the older release listed it (its MD5 differs)");
    }
  }
  return {};
}

// Removes from the tree of `leaf` in `parent` the files the list names with their content,
// then each directory left empty, `leaf` itself last. `reached` is the name the files had
// before the tree was set aside. True when the whole tree went.
bool RemoveTree(int parent, const std::string& leaf, const std::string& reached,
                const std::unordered_map<std::string, std::string>& listed, int depth) {
  bool empty = depth <= kMaxDepth;
  if (empty) {
    OpenedDir opened(parent, leaf);
    std::vector<std::string> names;
    if (!opened.dir || !opened.Names(names)) return false;
    const int fd = dirfd(opened.dir);
    for (const std::string& name : names) {
      const std::string path = reached + "/" + name;
      struct stat info {};
      if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        empty = false;
      } else if (S_ISDIR(info.st_mode)) {
        empty = RemoveTree(fd, name, path, listed, depth + 1) && empty;
      } else if (const auto it = listed.find(path);
                 S_ISREG(info.st_mode) && it != listed.end() &&
                 GetFileMd5At(fd, name.c_str(), false) == it->second &&
                 unlinkat(fd, name.c_str(), 0) == 0) {
        Log(path, "removed: the release puts a file or a link in place of its directory");
      } else {
        empty = false;
      }
    }
  }
  return empty && unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<RemovedItem> DropListedRemovals(
    std::vector<RemovedItem> removals, const std::vector<std::shared_ptr<ManifestEntry>>& entries) {
  if (removals.empty()) return removals;
  // The removals are few and the entries may be a hundred thousand: the set holds the former.
  std::unordered_set<std::string> removed;
  for (const RemovedItem& item : removals) removed.insert(ReachedName(item.name));
  std::unordered_set<std::string> listed;
  for (const auto& entry : entries) {
    if (std::string name = ReachedName(entry->name); removed.count(name) != 0) {
      listed.insert(std::move(name));
    }
  }
  if (listed.empty()) return removals;
  std::vector<RemovedItem> kept;
  for (RemovedItem& item : removals) {
    if (listed.count(ReachedName(item.name)) != 0) {
      Log(item.name, "kept: the release lists it");
    } else {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

size_t RemoveStaleFiles(const std::string& installDir, const std::vector<RemovedItem>& removals,
                        PreviousStore* store) {
  size_t removed = 0;
  for (const RemovedItem& item : removals) {
    if (RemoveOne(installDir, item, store)) ++removed;
  }
  return removed;
}

std::string SetAsideName(std::string_view leaf) { return std::string(leaf) + ".bak.old"; }

Expected<void> CheckReleaseDirectory(const std::string& installDir, const std::string& name,
                                     const std::vector<RemovedItem>& removals) {
  const std::string reached = ReachedName(name);
  const auto [relativeDir, leaf] = Split(reached);
  const FileDescriptor dir = OpenDirectoryBeneath(installDir, relativeDir, false);
  if (!dir.Valid()) return Fail(reached + " cannot be reached: " + std::strerror(errno), errno);
  // What an earlier update set aside and could not remove is not in the way silently.
  struct stat info {};
  const std::string aside = SetAsideName(leaf);
  if (fstatat(dir.Get(), aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return Fail((relativeDir.empty() ? aside : relativeDir + "/" + aside) + " is in the way");
  }
  // A file system mounted there cannot be renamed aside: the journal could never be finished.
  struct stat parent {};
  if (fstatat(dir.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(dir.Get(), &parent) != 0) {
    return Fail(reached + " cannot be read: " + std::strerror(errno), errno);
  }
  if (info.st_dev != parent.st_dev) return Fail(reached + " is where a file system is mounted");
  return CheckTree(dir.Get(), leaf, reached, ListedFiles(removals), 0);
}

Expected<void> ClearReleaseDirectory(const std::string& installDir, const std::string& name,
                                     const std::vector<RemovedItem>& removals) {
  const std::string reached = ReachedName(name);
  const auto [relativeDir, leaf] = Split(reached);
  const FileDescriptor dir = OpenDirectoryBeneath(installDir, relativeDir, false);
  if (!dir.Valid()) {
    // No directory above it, so none in the way either.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(reached + " cannot be reached: " + std::strerror(errno), errno);
  }
  const std::string aside = SetAsideName(leaf);
  struct stat info {};
  if (fstatat(dir.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
      renameat(dir.Get(), leaf.c_str(), dir.Get(), aside.c_str()) != 0) {
    return Fail(reached + ": the directory could not be set aside: " + std::strerror(errno),
                errno);
  }
  if (fstatat(dir.Get(), aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    return {};  // set aside and removed before
  }
  if (RemoveTree(dir.Get(), aside, reached, ListedFiles(removals), 0)) {
    LogDetail("removed the directory " + reached + ": the release puts a file or a link there");
  } else {
    LogDetail("the directory " + reached + " is kept as " + aside +
              ": it holds what the release does not list");
  }
  return {};
}

}  // namespace velquin
