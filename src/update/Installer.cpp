#include "update/Installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/LogFile.h"
#include "platform/Profile.h"
#include "update/FileLocations.h"
#include "update/PreviousVersion.h"
#include "update/StaleFiles.h"
#include "update/TrustAnchor.h"

namespace velquin {

Installer::Installer(Strategy strategy, std::string installDir, std::string version,
                     std::vector<RemovedItem> removals, std::string keepFrom)
    : m_strategy(strategy),
      m_installDir(std::move(installDir)),
      m_version(std::move(version)),
      m_removals(std::move(removals)),
      m_keepFrom(strategy == Strategy::CheckOnly ? std::string() : std::move(keepFrom)),
      m_written(m_installDir) {
  if (m_strategy == Strategy::FileByFile && !m_keepFrom.empty()) {
    m_store = std::make_unique<PreviousStore>(m_installDir, m_keepFrom, m_version);
  }
}

Installer::~Installer() = default;

Expected<void> Installer::Replace(int dir, const std::string& leaf) {
  const std::string temp = FileLocations::TempPath(leaf);
  if (renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) {
    return Fail(std::strerror(errno), errno);
  }
  return {};
}

Expected<void> Installer::Place(int dir, const std::string& leaf, const std::string& name,
                                Kind kind) {
  // The installation's key is replaced only by a key: anything else in its place would refuse
  // every later update for ever. Checked here, where every downloaded file enters the
  // installation, whichever way it was fetched, on the very file that would move (a link of
  // that name is refused with the entry, CheckEntryKind).
  if (m_strategy != Strategy::CheckOnly && kind == Kind::File && IsKeyFile(name)) {
    if (Expected<trust::PublicKey> key = TrustAnchor::ReadKey(dir, FileLocations::TempPath(leaf));
        !key) {
      return Fail("the file " + key.problem().what + "; the installation keeps its key");
    }
  }
  switch (m_strategy) {
    case Strategy::CheckOnly:
      return Fail(name + ": a check places nothing");
    case Strategy::AllOrNothing: {
      std::lock_guard lock(m_mutex);
      m_waiting.push_back(
          {kind == Kind::Link ? InstallJournal::Kind::Link : InstallJournal::Kind::Move, name});
      return {};
    }
    case Strategy::FileByFile:
      break;
  }
  // A rename never replaces a directory by a file or a link. The older release's directory
  // goes first (into the store, when the update keeps); anything else in it is the user's,
  // and nothing is changed.
  struct stat info {};
  const bool directory =
      fstatat(dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
  if (directory) {
    if (Expected<void> ours = CheckReleaseDirectory(m_installDir, name, m_removals); !ours) {
      return Fail(std::string("the release puts a ") + (kind == Kind::Link ? "link" : "file") +
                  " where a directory is, and " + ours.problem().what + "; nothing was changed");
    }
  }
  {
    std::lock_guard lock(m_mutex);
    if (m_store) m_store->Keep(dir, leaf, name);
  }
  if (directory) {
    if (Expected<void> cleared = ClearReleaseDirectory(m_installDir, name, m_removals); !cleared) {
      return cleared;
    }
  }
  Expected<void> replaced = Replace(dir, leaf);
  if (replaced) {
    std::lock_guard lock(m_mutex);
    if (kind == Kind::File) {
      m_written.AddFile(name);
    } else {
      m_written.AddDirectoryOf(name);
    }
  }
  return replaced;
}

Expected<void> Installer::Finish() {
  switch (m_strategy) {
    case Strategy::CheckOnly: return {};
    case Strategy::FileByFile: return FinishFileByFile();
    case Strategy::AllOrNothing: break;
  }
  InstallJournal journal;
  journal.version = m_version;
  {
    std::lock_guard lock(m_mutex);
    journal.steps = std::move(m_waiting);
  }
  journal.removals = m_removals;
  journal.keepFrom = m_keepFrom;
  if (Expected<void> committed = CommitInstall(m_installDir, journal); !committed) {
    return committed;
  }
  LogDetail("installed version " + m_version + " all at once (" +
            std::to_string(journal.steps.size()) + " moves)");
  if (m_keepFrom.empty()) ForgetKeptVersions(m_installDir);
  return {};
}

Expected<void> Installer::FinishFileByFile() {
  // Called once every entry is current: no Place runs beside it any more.
  std::lock_guard lock(m_mutex);
  // The files reach the disk before the record that says they are there (DurableFile.h).
  if (Expected<void> synced = m_written.Sync(); !synced) {
    return Fail("the installed files could not be synced to disk: " + synced.problem().what,
                synced.problem().error);
  }
  // Every file is in place and on disk: only now may what the release dropped go, and its
  // removal reaches the disk before the record too, since a recorded version is never
  // updated (nor cleaned) again.
  if (!m_removals.empty() && RemoveStaleFiles(m_installDir, m_removals, m_store.get()) > 0) {
    for (const RemovedItem& item : m_removals) m_written.AddDirectoryOf(item.name);
    if (Expected<void> synced = m_written.Sync(); !synced) {
      LogDetail("the removals could not be synced to disk: " + synced.problem().what);
    }
  }
  if (m_store) m_store->Sync();
  if (!ProfileWriteString(m_installDir + std::string(kVersionFileName), "Version", "version",
                          m_version)) {
    LogDetail("version.ini: the version " + m_version + " could not be recorded");
    return {};
  }
  if (m_store) m_store->Finish();
  if (m_keepFrom.empty()) ForgetKeptVersions(m_installDir);
  return {};
}

}  // namespace velquin
