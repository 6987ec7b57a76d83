// The files a release no longer has (the chosen version's Removed list): once an update is
// complete, each one whose content still has its listed MD5 is removed, and so are the
// directories that this leaves empty. A file the user changed, a link or a directory of that
// name is never touched, and nothing here is ever an error of the update: every outcome goes
// to the log. Any thread: plain functions, run on the thread that finishes the update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/FileItem.h"
#include "core/Manifest.h"

namespace velquin {

// The removals without those that name a file the update's own entries list (a publisher
// that listed a file as both kept and removed keeps it). Names are compared as the updater
// reaches them: either separator, "." and empty components passed over.
std::vector<RemovedItem> DropListedRemovals(std::vector<RemovedItem> removals,
                                            const std::vector<std::shared_ptr<tagFileItem>>& entries);

// Removes the stale files below installDir (normalised, ending with "/"), reached beneath it
// without following a link on the way, then each directory this left empty, walking up
// towards installDir (never installDir itself). A name CheckEntry refuses, an installation's
// own file (IsInstallationFile) and a hash that is no MD5 are refused and logged. Returns how
// many files were removed.
size_t RemoveStaleFiles(const std::string& installDir, const std::vector<RemovedItem>& removals);

}  // namespace velquin
