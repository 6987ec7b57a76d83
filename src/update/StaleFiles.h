// The files a release no longer has (the chosen version's Removed list): once an update is
// complete, each one whose content still has its listed MD5 is removed, and so are the
// directories that this leaves empty. A file the user changed, a link or a directory of that
// name is never touched, and nothing here is ever an error of the update: every outcome goes
// to the log. The same evidence decides whether a directory that the release turns into a
// file or a link may go. Any thread: plain functions, run on the thread that finishes the
// update (or places a file).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ManifestEntry.h"
#include "core/Manifest.h"
#include "platform/Expected.h"

namespace velquin {

class PreviousStore;

// The removals without those that name a file the update's own entries list (a publisher
// that listed a file as both kept and removed keeps it). Names are compared as the updater
// reaches them: either separator, "." and empty components passed over.
std::vector<RemovedItem> DropListedRemovals(std::vector<RemovedItem> removals,
                                            const std::vector<std::shared_ptr<ManifestEntry>>& entries);

// Removes the stale files below installDir (normalised, ending with "/"), reached beneath it
// without following a link on the way, then each directory this left empty, walking up
// towards installDir (never installDir itself). A name CheckEntry refuses, an installation's
// own file (IsInstallationFile), its key (IsKeyFile) and a hash that is no MD5 are refused and
// logged. Returns how many files were removed.
// With a store, each file is kept in it (PreviousStore::Keep) just before it goes.
size_t RemoveStaleFiles(const std::string& installDir, const std::vector<RemovedItem>& removals,
                        PreviousStore* store = nullptr);

// A directory the release puts a file or a link in place of (the older release had files
// below that name): it may go only when it holds nothing but what the older release listed,
// which the Removed list says (each file by its name and MD5), and directories holding
// nothing else. `name` as the manifest lists it. The problem names the first file that is
// not the release's (a user's own, changed, a link, ...); nothing is changed either way.
Expected<void> CheckReleaseDirectory(const std::string& installDir, const std::string& name,
                                     const std::vector<RemovedItem>& removals);

// Where ClearReleaseDirectory sets the directory of that leaf aside: beside it, a name of
// the updater's own temporary kind.
std::string SetAsideName(std::string_view leaf);

// Takes the directory `name` out of the way of the file or link the release puts there: it is
// renamed aside (SetAsideName) in one step, so the name is free at once, then whatever in it
// the Removed list names with its MD5 is removed with the directories this leaves empty, and
// the set-aside directory last. Each step can be done again: a name that is no directory
// any more and a set-aside directory that is gone were done. Anything that is not the
// release's (it came between the check and now) stays in the set-aside directory, logged.
// A problem only when the name could not be freed.
Expected<void> ClearReleaseDirectory(const std::string& installDir, const std::string& name,
                                     const std::vector<RemovedItem>& removals);

}  // namespace velquin
