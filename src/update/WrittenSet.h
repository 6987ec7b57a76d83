// What one update changed in the installation, so that exactly that reaches the disk before
// version.ini names the new version: every file it wrote (bytes or mode) and every directory
// whose entries it changed, with each directory above it up to the install directory (one of
// them may have been made on the way). Syncing the whole file system instead would also wait
// for every other program's unwritten data, a browser's download or a compiler's output, which
// can be seconds (DurableFile.h says why the files must be on disk first).
// Not thread-safe: its owner guards it (the Installer under its lock; a commit on one thread).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"

namespace velquin {

class WrittenSet {
 public:
  // installDir: normalised, ending with "/".
  explicit WrittenSet(std::string installDir);

  // The file `leafOnDisk` in the directory of the entry `name` (an entry's name, backslashes
  // read as "/"): its bytes or its mode were written. Empty leafOnDisk: the entry's own leaf.
  // Its directory counts as changed too.
  void AddFile(std::string_view name, std::string_view leafOnDisk = {});
  // The directory that holds the entry `name` had an entry made, renamed or removed.
  void AddDirectoryOf(std::string_view name);

  bool Empty() const { return m_directories.empty(); }

  // Syncs every file (several at once: the disk is faster with many requests waiting) and
  // then every directory. What is gone by now (removed later in the same update, or a
  // directory a removal emptied) is nothing to sync. The problem names the first file or
  // directory that could not be synced and why ("path: reason"), with errno; the install
  // directory itself gone is such a failure. The set is emptied either way.
  Expected<void> Sync();

 private:
  // The directory a name is in, relative to the install directory ("" for the top).
  std::string& DirectoryOf(std::string_view name);

  std::string m_installDir;
  // Each changed directory (relative, "/"-separated) with the leaves of the files written in
  // it, each ended by a NUL, one after another in one string. Directories are few against
  // files, so a file costs its leaf and one byte: an update of a hundred thousand files holds
  // no string object per file.
  std::map<std::string, std::string> m_directories;
};

}  // namespace velquin
