// What the server directory already holds, read for a manifest: a version's list taken from
// SERVERDIR/<version>/ when the manifest has none, and the files that earlier releases had
// and a version has not. Main thread only: plain functions (they may draw the hashing bar).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/Expected.h"
#include "publish/ManifestEdit.h"
#include "publish/ReleaseTree.h"

namespace velquin::publish {

// Lists SERVERDIR/<version>/ the way build lists a release: every file with its MD5, size and
// (by ModeToList, namesWithMode being the names the manifest listed with a mode) its mode,
// and every link that stays inside as a link entry. The copies build made of links are plain
// files there and are listed as such. False with a message when the directory cannot be read
// or holds something build would refuse.
bool ListFromServer(const std::string& serverDir, const std::string& version,
                    const std::set<std::string>& namesWithMode, std::vector<PublishedFile>& list,
                    std::string& error);

// Every file that a release on the server older than version (a directory SERVERDIR/<V>/
// whose name is a version) had and `current` does not, with its MD5 in the newest of them
// that had it, sorted by name. Names current lists as a file, a link or a directory are
// left out, and so are names the updater would refuse and the installation's key. False with a message when a
// directory cannot be read.
bool ComputeRemoved(const std::string& serverDir, const std::string& version,
                    const std::vector<PublishedFile>& current, std::vector<RemovedFile>& removed,
                    std::string& error);

// The release's update-key.pub (kKeyFileName at the top of tree) against the releases on the
// server older than version: when it is there it must be a minisign public key (a regular
// file, not a link); when it is not, no older release may have had one. The problem names the
// file and says why.
Expected<void> CheckReleaseKey(const std::string& serverDir, const std::string& version,
                               const Tree& tree);

// Every release on the server: the directories SERVERDIR/<V>/ whose name is a version, newest
// first (by core's IsNewerVersion). False with a message when the directory cannot be read.
bool VersionsOnServer(const std::string& serverDir, std::vector<std::string>& versions, std::string& error);

// The releases on the server older than version: the directories SERVERDIR/<V>/ whose name is
// a version older than it, newest first. False with a message when the directory cannot be read.
bool OlderVersions(const std::string& serverDir, const std::string& version,
                   std::vector<std::string>& older, std::string& error);

// The release's files whose name in versionDir (the version's directory on the server) holds
// other bytes, or no regular file: writing them would change a published version in place,
// while caches and mirrors keep serving the old bytes under the same URL.
std::vector<std::string> ChangedInPlace(const std::string& versionDir, const Tree& tree);

// The names in a version's directory on the server that build made and that are no files of
// the release: compressed copies and patches.
std::set<std::string> BuildOutputsIn(const Tree& tree);

// The names the manifest lists with a mode attribute, in any version's list.
std::set<std::string> NamesListedWithMode(pugi::xml_node update);

}  // namespace velquin::publish
