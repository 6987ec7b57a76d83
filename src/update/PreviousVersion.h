// The previous version of an installation: what the last update replaced or removed, kept
// inside the installation so that it can be put back (a rollback) or taken again by a later
// update without a download. Any thread: a PreviousStore belongs to one Installer and is
// called under the installer's lock; the plain functions run on the thread that calls them,
// under the updater lock.
//
// Where it lies, in the updater's own folder (kUpdaterFolderName) at the top of the
// installation, so on the same file system as every file it keeps (a file is kept by a
// link or a rename, never a copy):
//   .velquin-update/previous/record          what the store holds (below)
//   .velquin-update/previous/files/<name>    each replaced or removed file or link, by name
//   .velquin-update/retired/                 the store an update is replacing, until that
//                                            update ends: its files may be taken again
// The record is a text of lines: "velquin-update previous 1", "installation <dir>" (the
// install directory made canonical, so a store copied with its installation is not taken for
// the copy's), "from <version>" (the version kept), then any number of "to <version>" (the
// version that replaced it; the last one counts), "kept <name>" (written once the file is in
// files/: a kill in between leaves it there, and the next Keep of the name finds it and
// writes the line) and "added <name>" (written before the name is first made: a rollback
// removes the name when it is there). Names are escaped as in the install journal. Lines are
// only ever appended, so an update that was cut short and is run again continues the same
// store: nothing kept is kept twice, and the store holds the version before the first run.
// The store is whole when version.ini names its last "to": only then is it rolled back to.
//
// The store is the updater's own: a folder that is a link, damaged, or of another
// installation is never followed; it is logged and set aside whole, and a new store begun.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/BeneathDirectory.h"
#include "platform/Expected.h"
#include "update/WrittenSet.h"

namespace velquin {

// The updater's folder of the installation (kUpdaterFolderName), never through a link; with
// `create`, made when missing. Only the folder is ever made: an install directory that went
// away during an update is not made again. Invalid with errno set otherwise.
FileDescriptor OpenUpdaterFolder(const std::string& installDir, bool create);

// What a store holds, as its record says.
struct PreviousRecord {
  std::string installation;
  std::string from;
  std::string to;
  std::vector<std::string> kept;
  std::vector<std::string> added;
};

// The record's text and its reading (nullopt with the reason when it is not a whole record
// of a version, or names what a manifest entry may not name).
std::string FormatPreviousRecord(const PreviousRecord& record);
std::optional<PreviousRecord> ParsePreviousRecord(std::string_view text, std::string& why);

// The version kept for installDir (as given to --path), when its store is whole, this
// installation's, and was replaced by the version version.ini names now: what a rollback
// would put back. `bytes`: what its files take.
struct KeptVersion {
  std::string version;
  std::string replacedBy;
  uint64_t bytes = 0;
};
Expected<KeptVersion> FindKeptVersion(std::string installDir);

// Puts the kept version of installDir (as given to --path) back, all or nothing, through the
// install journal (InstallJournal.h): each kept file and link restored with its mode, each
// name the newer version added removed, version.ini back to the kept version, the store
// gone (the version rolled back from is not kept). The caller holds the updater lock. The
// version put back, or the problem: nothing kept, a store that does not match the
// installation, or a step that failed (a journal that was written is finished by the next
// start, FinishInstallJournal).
Expected<std::string> RollBack(std::string installDir);

// The steps of a rollback's journal (InstallJournal.h), each of which can be done again:
// RestoreKept renames the kept file, link or directory `name` from the store over the name
// (a file where a kept directory goes is removed first; nothing kept under that name any
// more: done); DropAdded removes the file or link `name` and the directories this leaves
// empty (nothing there: done); ForgetStore removes the store whole.
Expected<void> RestoreKept(const std::string& installDir, const std::string& name);
Expected<void> DropAdded(const std::string& installDir, const std::string& name);
void ForgetStore(const std::string& installDir);
// An update that keeps nothing (KeepPrevious 0) ends by removing what an earlier one kept,
// the store and a retired one: a publisher turns keeping off to save the room.
void ForgetKeptVersions(const std::string& installDir);

// True when installDir (normalised) has a store, or a retired one, to take files from.
bool HasKeptFiles(const std::string& installDir);
// True when a store holds the file `name` with the listed size (0: any) and MD5 (and
// SHA-256, when not empty). Changes nothing.
bool KeptFileMatches(const std::string& installDir, const std::string& name, uint64_t size,
                     const std::string& md5, const std::string& sha256);
// A file kept under `name` (in this installation's store or the retired one) whose size and
// MD5 (and SHA-256, when not empty) are the listed ones: linked as `tempLeaf` in `dir`, so an
// update takes it instead of downloading it. False when there is none (or it could not be
// linked; what had the temporary name goes only as FileLocations::ClearTemporaryName says).
bool TakeKeptFile(const std::string& installDir, const std::string& name, uint64_t size,
                  const std::string& md5, const std::string& sha256, int dir,
                  const std::string& tempLeaf);

// The store of one update from `from` to `to` of installDir (normalised, ending with "/").
// Nothing is on disk until the first Keep: an update that changes nothing leaves the store
// of the update before it as it was. The first Keep continues the store there when it was
// begun, for this installation, from the same version (an update cut short and run again);
// otherwise that store is retired (or, when it is not the updater's, set aside and logged)
// and a new one begun.
class PreviousStore {
 public:
  PreviousStore(std::string installDir, std::string from, std::string to);
  ~PreviousStore();
  PreviousStore(const PreviousStore&) = delete;
  PreviousStore& operator=(const PreviousStore&) = delete;

  // Just before the name `name` (leaf `leaf` in `dir`) is replaced or removed: what it holds
  // is linked into the store (a directory is renamed into it, which frees the name), or,
  // when nothing is there, the name is recorded as added. A name this store holds already
  // is left as it is: the store keeps the oldest. When something cannot be kept, the store
  // is given up (its record removed, so nothing is rolled back to half a version), logged,
  // and the update goes on.
  void Keep(int dir, const std::string& leaf, const std::string& name);

  // Before the new version is recorded: what the store was given reaches the disk (its
  // record, and the directories it linked names into), so that a rollback finds what the
  // record says. A failure is logged; the update goes on.
  void Sync();

  // The update ended complete: the retired store is removed.
  void Finish();

 private:
  enum class State { Closed, Open, GivenUp };
  bool Open();
  void GiveUp(const std::string& why);
  bool Append(std::string_view word, const std::string& name);

  const std::string m_installDir;
  const std::string m_from;
  const std::string m_to;
  State m_state = State::Closed;
  FileDescriptor m_folder;  // the updater's folder
  FileDescriptor m_store;   // previous/
  FileDescriptor m_files;   // previous/files/
  FileDescriptor m_record;  // previous/record, appended to
  WrittenSet m_written;     // the store's directories this run changed
  // The names a run before this one kept or added (a store continued), as PlainName writes
  // them: those are not kept again. A new store holds none, so an update of a hundred
  // thousand files costs no memory per name: within one run each name changes once, and a
  // name already in files/ is found there.
  std::unordered_set<std::string> m_recorded;
};

}  // namespace velquin
