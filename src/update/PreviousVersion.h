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
// version that replaced it; the last one counts), "kept <name>" (written before the file is
// linked into files/) and "added <name>" (written before the name is first made). Names are
// escaped as in the install journal. Lines are only ever appended, so an update that was
// cut short and is run again continues the same store: nothing kept is kept twice, and the
// store holds the version before the first of those runs.
//
// The store is the updater's own: a folder that is a link, damaged, or of another
// installation is never followed; it is logged and set aside whole, and a new store begun.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/BeneathDirectory.h"
#include "platform/Expected.h"

namespace velquin {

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

// The store of one update. Made when the update begins; every name the update changes
// passes through Keep before it changes.
class PreviousStore {
 public:
  // Begins (or continues, when the store there was begun from the same installed version
  // and never finished) the store of an update of installDir (normalised, ending with "/")
  // from `from` to `to`. A store of another version is retired, and a store that is not the
  // updater's is set aside and logged. nullptr when no store can be made: the update goes on
  // without keeping, logged.
  static std::unique_ptr<PreviousStore> Begin(const std::string& installDir, const std::string& from,
                                              const std::string& to);
  ~PreviousStore();
  PreviousStore(const PreviousStore&) = delete;
  PreviousStore& operator=(const PreviousStore&) = delete;

  // Before the name `name` (leaf `leaf` in `dir`) is replaced or removed: what it holds (a
  // file or a link) is linked into the store, or, when nothing is there, the name is recorded
  // as added. A name already kept by this store is left as it is. A problem when it could not
  // be kept: the caller then leaves the name alone.
  Expected<void> Keep(int dir, const std::string& leaf, const std::string& name);

  // A file of the retired store (or of this one) under `name` whose MD5 is `md5`: linked as
  // `tempLeaf` in `dir`, so an update takes it instead of downloading it. False when there is
  // none (or it could not be linked).
  bool TakeKept(const std::string& name, const std::string& md5, int dir, const std::string& tempLeaf);

  // The update ended complete: the store's record and folders are synced, and the retired
  // store removed.
  void Finish();

 private:
  PreviousStore(std::string installDir, FileDescriptor store, FileDescriptor files);
  const std::string m_installDir;
  FileDescriptor m_store;
  FileDescriptor m_files;
};

}  // namespace velquin
