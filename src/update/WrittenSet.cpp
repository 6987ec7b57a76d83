#include "update/WrittenSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/BeneathDirectory.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Threads.h"

namespace velquin {
namespace {

// How many files or directories are synced at once. A sync waits for the disk, not the CPU:
// with many requests in flight the file system commits them together. Measured on ext4 over
// a virtual disk, 10,000 small files took 2.3 s one at a time and about 0.5 s sixteen at a
// time; more threads gained nothing.
constexpr size_t kSyncThreads = 16;
// The files of one directory are shared out in runs of this many, so that a directory of
// thousands is still synced on every thread, and each run opens its directory once.
constexpr size_t kFilesPerRun = 64;

// What is gone, or is no longer what the update made there, needs no sync: a later step of
// the same update removed or replaced it, and the directory's own sync covers that.
bool IsGone(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

WrittenSet::WrittenSet(std::string installDir) : m_installDir(std::move(installDir)) {}

std::string& WrittenSet::DirectoryOf(std::string_view name) {
  std::string relative(name);
  NormalizePath(relative, false);
  const size_t slash = relative.rfind('/');
  relative.resize(slash == std::string::npos ? 0 : slash);
  return m_directories[relative];
}

void WrittenSet::AddFile(std::string_view name, std::string_view leafOnDisk) {
  std::string& files = DirectoryOf(name);
  if (leafOnDisk.empty()) {
    // The entry's own leaf: its last component, every backslash read as "/".
    const size_t slash = name.find_last_of("/\\");
    leafOnDisk = slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  files.append(leafOnDisk);
  files.push_back('\0');
}

void WrittenSet::AddDirectoryOf(std::string_view name) { DirectoryOf(name); }

Expected<void> WrittenSet::Sync() {
  const std::map<std::string, std::string> directories = std::move(m_directories);
  m_directories.clear();
  if (directories.empty()) return {};
  const auto began = std::chrono::steady_clock::now();
  // Below the install directory a name may be gone; the install directory itself may not: an
  // update whose directory was moved or removed meanwhile did not install anything there.
  if (!OpenDirectoryBeneath(m_installDir, "", false).Valid()) {
    const int error = errno;
    return Fail(m_installDir + ": " + std::strerror(error), error);
  }

  // Every changed directory and each one above it: a directory made for a file is an entry
  // of the one above, and so on up to the install directory.
  std::set<std::string> toSync;
  for (const auto& entry : directories) {
    // A directory already in the set came with every one above it.
    std::string up = entry.first;
    while (toSync.insert(up).second && !up.empty()) {
      const size_t slash = up.rfind('/');
      up.resize(slash == std::string::npos ? 0 : slash);
    }
  }

  // A run: up to kFilesPerRun leaves of one directory, from one NUL-ended leaf to the end of
  // another.
  struct Run {
    const std::string* directory;
    const char* begin;
    const char* end;
  };
  std::vector<Run> runs;
  size_t files = 0;
  for (const auto& [relative, leaves] : directories) {
    const char* begin = leaves.data();
    const char* const last = leaves.data() + leaves.size();
    size_t counted = 0;
    for (const char* leaf = begin; leaf != last; leaf += std::strlen(leaf) + 1) {
      ++files;
      if (++counted == kFilesPerRun) {
        runs.push_back({&relative, begin, leaf + std::strlen(leaf) + 1});
        begin = leaf + std::strlen(leaf) + 1;
        counted = 0;
      }
    }
    if (begin != last) runs.push_back({&relative, begin, last});
  }
  const std::vector<std::string> dirs(toSync.begin(), toSync.end());

  std::mutex problemMutex;
  std::string problem;  // the first failure; guarded by problemMutex
  int problemError = 0;
  std::atomic<bool> failed{false};
  const auto fail = [&](const std::string& path, int error) {
    std::lock_guard lock(problemMutex);
    if (!problem.empty()) return;
    problem = path + ": " + std::strerror(error);
    problemError = error;
    failed = true;
  };
  const auto pathOf = [this](const std::string& relative, const std::string& leaf) {
    std::string path = m_installDir + relative;
    if (!relative.empty() && !leaf.empty()) path += '/';
    return path + leaf;
  };
  // Files first: a directory's sync makes durable the names in it, and a name must not
  // outlast the disk's copy of the bytes it names. Two passes over them: the first only
  // starts every file's write-back, so that the disk has all of it at once and the syncs of
  // the second find most of it written (about a sixth faster for 10,000 small files on ext4
  // than syncing each file from the start).
  std::atomic<size_t> next{0};
  const auto overFiles = [&](bool sync) {
    next = 0;
    RunOnThreads(std::min(kSyncThreads, runs.size()), [&] {
      for (size_t i = next++; i < runs.size() && !failed; i = next++) {
        const Run& run = runs[i];
        const FileDescriptor dir = OpenDirectoryBeneath(m_installDir, *run.directory, false);
        if (!dir.Valid()) {
          if (sync && !IsGone(errno)) fail(pathOf(*run.directory, ""), errno);
          continue;
        }
        for (const char* leaf = run.begin; leaf != run.end; leaf += std::strlen(leaf) + 1) {
          // O_NONBLOCK: should something other than a file have taken the name, opening it
          // must not wait (a FIFO); only a regular file is synced.
          const FileDescriptor file(
              openat(dir.Get(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
          if (!sync) {
            if (file.Valid()) StartWriteBack(file.Get());
            continue;
          }
          if (!file.Valid()) {
            if (!IsGone(errno)) fail(pathOf(*run.directory, leaf), errno);
            continue;
          }
          struct stat info {};
          if (fstat(file.Get(), &info) != 0) {
            fail(pathOf(*run.directory, leaf), errno);
          } else if (S_ISREG(info.st_mode) && fsync(file.Get()) != 0) {
            fail(pathOf(*run.directory, leaf), errno);
          }
        }
      }
    });
  };
  overFiles(false);
  overFiles(true);
  next = 0;
  RunOnThreads(std::min(kSyncThreads, dirs.size()), [&] {
    for (size_t i = next++; i < dirs.size() && !failed; i = next++) {
      const FileDescriptor handle = OpenDirectoryBeneath(m_installDir, dirs[i], false);
      const FileDescriptor dir(handle.Valid()
                                   ? openat(handle.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : -1);
      if (!dir.Valid()) {
        if (!IsGone(errno)) fail(pathOf(dirs[i], ""), errno);
        continue;
      }
      // A file system that cannot sync a directory says EINVAL: there is nothing more to do.
      if (fsync(dir.Get()) != 0 && errno != EINVAL) fail(pathOf(dirs[i], ""), errno);
    }
  });
  if (failed) return Fail(problem, problemError);
  LogDetail("synced " + std::to_string(files) + " files and " + std::to_string(dirs.size()) +
            " directories in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began)
                               .count()) +
            " ms");
  return {};
}

}  // namespace velquin
