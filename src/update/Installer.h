// Places the files of one update: every verified download, every link, the removals of the
// version's Removed list and the record in version.ini go through one Installer, whose
// strategy is chosen when the update begins and never changes:
//  - FileByFile: each verified file or link replaces its name as soon as it is there, and
//    the end of a complete update syncs what it wrote (WrittenSet), removes what the release
//    dropped and records the version (DurableFile.h says why in that order);
//  - AllOrNothing (Setting/Atomic): each one waits under its temporary name, and the end
//    plans and then performs one commit under the journal (InstallJournal.h);
//  - CheckOnly (--check): nothing is placed; the update only plans.
// Replacing a name is one step, Replace, whichever strategy calls for it: it is where what a
// name held is given up, and so, when the update keeps the previous version, kept just
// before (PreviousStore::Keep). Any thread: Place is called by the transfer thread and the update
// worker, Finish by whichever thread reports the last entry current; the waiting files are
// kept under the installer's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Manifest.h"
#include "platform/Expected.h"
#include "update/InstallJournal.h"
#include "update/WrittenSet.h"

namespace velquin {

class PreviousStore;

class Installer {
 public:
  enum class Strategy { FileByFile, AllOrNothing, CheckOnly };
  enum class Kind { File, Link };

  // installDir: normalised, ending with "/". `version` is what version.ini records at the
  // end; `removals` the version's Removed list (without what the entries list). `keepFrom`:
  // the installed version, when the update keeps what it replaces (PreviousVersion.h);
  // empty when it keeps nothing.
  Installer(Strategy strategy, std::string installDir, std::string version,
            std::vector<RemovedItem> removals, std::string keepFrom = std::string());
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  Strategy GetStrategy() const { return m_strategy; }
  // False for a check: nothing may be created, removed or reported done.
  bool ChangesFiles() const { return m_strategy != Strategy::CheckOnly; }

  // The entry `name`'s verified file (or its link) is there under its temporary name beside
  // `leaf` in `dir` (reached beneath the install directory). File by file it replaces the
  // name now: a directory of that name goes first when it holds nothing but what the older
  // release listed (StaleFiles.h), and otherwise the problem says what is in the way and
  // nothing is changed. All or nothing it waits for Finish. The temporary file is the
  // installer's from a success on; after a problem it is still the caller's.
  Expected<void> Place(int dir, const std::string& leaf, const std::string& name, Kind kind);

  // The end of an update whose every entry is current. File by file: the sync, the removals,
  // the version recorded; all or nothing: the commit (InstallJournal.h), planned before
  // anything changes. The problem when the update did not complete.
  Expected<void> Finish();

  // Puts what waits under the temporary name beside `leaf` in `dir` in the name's place, in
  // one step: there is never a moment without the name. A problem with ENOENT when nothing
  // waits there.
  static Expected<void> Replace(int dir, const std::string& leaf);

 private:
  Expected<void> FinishFileByFile();

  const Strategy m_strategy;
  const std::string m_installDir;
  const std::string m_version;
  const std::vector<RemovedItem> m_removals;
  const std::string m_keepFrom;
  std::mutex m_mutex;
  std::vector<InstallJournal::Step> m_waiting;  // all or nothing; guarded by m_mutex
  // File by file, the store every replaced name passes through; guarded by m_mutex. All or
  // nothing, the commit keeps (InstallJournal.h).
  std::unique_ptr<PreviousStore> m_store;
  // File by file, what the placed files changed, synced before the version is recorded;
  // guarded by m_mutex. All or nothing, the commit syncs what its journal names.
  WrittenSet m_written;
};

}  // namespace velquin
