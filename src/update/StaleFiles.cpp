#include "update/StaleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/Md5.h"
#include "core/ValueForms.h"
#include "platform/BeneathDirectory.h"
#include "platform/LogFile.h"
#include "platform/Text.h"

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
bool RemoveOne(const std::string& installDir, const RemovedItem& item) {
  tagFileItem probe;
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
  // Only a file known to be the release's own goes: without its digest there is no telling.
  if (!IsMd5Text(item.hash)) {
    Log(item.name, "refused: the hash \"" + item.hash + "\" is no MD5");
    return false;
  }
  const std::string reached = ReachedName(item.name);
  const auto [relativeDir, leaf] = Split(reached);
  const FileDescriptor dir = OpenDirectoryBeneath(installDir, relativeDir, false);
  if (!dir.Valid()) {
    if (errno != ENOENT) Log(item.name, std::string("not reached: ") + std::strerror(errno));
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
  if (unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
    Log(item.name, std::string("not removed: ") + std::strerror(errno));
    return false;
  }
  Log(item.name, "removed");
  RemoveEmptyDirectories(installDir, relativeDir);
  return true;
}

}  // namespace

std::vector<RemovedItem> DropListedRemovals(
    std::vector<RemovedItem> removals, const std::vector<std::shared_ptr<tagFileItem>>& entries) {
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

size_t RemoveStaleFiles(const std::string& installDir, const std::vector<RemovedItem>& removals) {
  size_t removed = 0;
  for (const RemovedItem& item : removals) {
    if (RemoveOne(installDir, item)) ++removed;
  }
  return removed;
}

}  // namespace velquin
