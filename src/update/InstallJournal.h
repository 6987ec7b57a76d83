// The all-or-nothing install (Setting/Atomic): every verified download of the update waits
// beside its file under its temporary name, and only once every entry is verified are they
// all moved into place, driven by a journal file in the install directory
// (kJournalFileName), so that a crash or a power cut during the moves is finished by the
// next start of the updater before it does anything else. Any thread: plain functions, run
// on the thread that finishes the update, or by main at start-up under the updater lock.
//
// The order of one commit, and why:
//  0. the plan: every waiting file and link is there and of its kind, and every name can be
//     replaced; a directory where the release puts a file or a link may go only when it holds
//     nothing but what the older release listed (its Removed list, each file by its MD5), and
//     is then cleared under the journal (a "clear" step before the move); a user's own file in
//     it refuses the whole update before anything changes. So no journal is ever written that
//     a later start could not finish;
//  1. the waiting files and their directories are synced (WrittenSet: those alone, never
//     the whole file system): they reach the disk before any record says they are to be
//     moved, or a power cut could leave a journal that moves empty files;
//  2. the journal is written durably (the file synced, renamed into place, its directory
//     synced): from here on the update is decided, and the next start finishes it;
//  3. the moves (each waiting file and link renamed over its name by Installer::Replace, a
//     directory in the way first set aside and cleared, ClearReleaseDirectory), then the
//     removals of the version's Removed list (each checked by its MD5 as StaleFiles does);
//  4. every directory a step names is synced (whether or not this run moved anything in it:
//     a start that finishes a cut-short commit makes the earlier run's renames durable too),
//     with the store's, so the moves are on disk before the version is recorded;
//  5. version.ini records the version (durably, ProfileWriteString);
//  6. the journal is removed and its directory synced.
// An update that keeps the previous version links (or, for a directory, renames) each name
// into the store just before it is replaced or removed in step 3, the store is synced in step
// 4 and finished after step 5 (PreviousVersion.h). A rollback is a journal of restores and drops, planned
// from the store's record: the store is removed after step 5.
// A cut before step 2 leaves the old installation and the old version.ini: the waiting
// files are only temporary files. A cut after it leaves a journal, and every step it names
// can be done again: a move whose temporary file is gone was done, a directory already set
// aside or removed was cleared, a removal checks the MD5 again, version.ini is written with
// the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Manifest.h"
#include "platform/Expected.h"

namespace velquin {

struct InstallJournal {
  // A move renames name's temporary file (a regular file) over name; a link renames the
  // temporary symbolic link over name; a clear takes the directory that has the name out of
  // the way of the move after it (ClearReleaseDirectory, StaleFiles.h). A rollback's steps
  // (PreviousVersion.h): a restore renames the kept file, link or directory of that name
  // from the previous version's store over the name; a drop removes the file or link a newer
  // version added, and the directories this leaves empty.
  enum class Kind { Move, Link, Clear, Restore, Drop };
  struct Step {
    Kind kind = Kind::Move;
    std::string name;  // as the manifest lists it
  };
  std::string version;  // what version.ini records at the end
  std::vector<Step> steps;
  std::vector<RemovedItem> removals;
  // An update that keeps what it replaces: the version it replaces ("from" line), so that
  // every change passes through the previous version's store (PreviousStore) begun from it,
  // also when the next start finishes the journal. Empty: nothing is kept.
  std::string keepFrom;
  // A rollback: the store it restored from goes once version.ini names the kept version
  // ("forget" line), so the version rolled back from is not kept.
  bool forgetStore = false;
};

// A name as the journal and the previous version's record write it: "%", control characters
// and DEL as %XX; and back (nullopt for a bad escape).
void AppendEscapedName(std::string& out, std::string_view name);
std::optional<std::string> UnescapeName(std::string_view text);
// The checks a manifest entry of that name gets before anything is written for it
// (CheckEntry, no installation file); false with the reason.
bool NameIsSafe(const std::string& name, std::string& why);

// The journal's text: a first line naming the format, the version, one line per step and
// per removal, and a last line "end", so that a journal cut short is never taken for a
// whole one. Names are written with "%", control characters and DEL as %XX.
std::string FormatJournal(const InstallJournal& journal);

// Reads a journal's text and checks it as the manifest's entries are checked (CheckEntry,
// no installation file, an MD5 for each removal, a usable version). nullopt with the reason
// for anything else: a journal is trusted no more than the manifest it came from.
std::optional<InstallJournal> ParseJournal(std::string_view text, std::string& why);

// Steps 0 to 6 above for a finished update in installDir (normalised, ending with "/"), whose
// journal lists the waiting moves and links and the removals (the plan adds the clears).
// The problem when a step failed: before step 2 nothing was changed; after it the journal
// stays for the next start to finish.
Expected<void> CommitInstall(const std::string& installDir, const InstallJournal& journal);

// What the start-up found in the install directory.
enum class JournalOutcome {
  None,      // no journal: nothing was cut short
  Finished,  // a cut-short install was finished
  Refused,   // a journal that is damaged or names what it may not: left as it is
  Failed,    // a step could not be done: the journal stays for another start
};

// Finishes an install that was cut short in installDir (as given to --path; normalised
// here): every move whose temporary file is still there is done again, the removals, the
// version recorded, the journal removed. Each outcome but None is written to the log. The
// caller holds the updater lock, so no other updater is committing meanwhile.
JournalOutcome FinishInstallJournal(std::string installDir);

// True when installDir (as given to --path) holds a journal, whatever its state: for a
// caller that takes the updater lock only when there is something to finish.
bool HasInstallJournal(std::string installDir);

// True when installDir holds a whole journal of a rollback (one that removes the store it
// restores from): what finishing it does is that rollback.
bool HasRollbackJournal(std::string installDir);

}  // namespace velquin
