/*
 * Deletes release folders from a server directory, then the manifest objects that fall outside the
 * current manifest and its history window. RunPrune first collects the folders that stay, with a
 * reason for each, and starts deleting once that map is complete, so a failure to read the
 * manifest, the folder list or the older versions ends the command with nothing removed. The
 * folder deletions are synced to disk before the objects are looked at. A failure part of the way
 * through leaves the earlier deletions in place.
 */
#include "publish/Commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "publish/ManifestObjects.h"
#include "publish/ServerReleases.h"

namespace velquin::publish {
namespace {

// The names an offered version's Removed list holds, as the manifest spells them.
std::vector<std::string> RemovedNames(pugi::xml_node update, const std::string& version, const std::string& main) {
  // Names come out with backslashes turned into "/", so that RunPrune can append them to a
  // folder's path. An entry without a name is dropped, because it would otherwise stand for the
  // folder itself.
  std::vector<std::string> names;
  const VersionBlock block = FindVersionBlock(update, version, main);
  for (pugi::xml_node entry : block.removed.children()) {
    if (!IsEntryElement(entry)) continue;
    std::string name = AttributeNoCase(entry, schema::kName).value();
    NormalizePath(name, false);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// lstat does not follow links, so a symbolic link under that name does not count as holding the
// file, and neither does a directory.
bool HoldsFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int RunPrune(const std::string& serverDir, unsigned keep) {
  const std::string manifestPath = serverDir + "/version.xml";
  pugi::xml_document doc;
  std::string error;
  if (!PathExists(manifestPath)) return FailCommand("no manifest at " + manifestPath);
  if (!ReadManifestFile(manifestPath, doc, error)) return FailCommand(error);
  const pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  const ManifestSettings settings = ReadSettings(doc);
  std::set<std::string> offered;
  for (const std::string* version : {&settings.mainVersion, &settings.grayVersion, &settings.preVersion}) {
    if (!version->empty()) offered.insert(*version);
  }
  // Without a main version the set of offered folders cannot be relied on, so the command stops
  // before anything is deleted.
  if (settings.mainVersion.empty()) return FailCommand(manifestPath + " offers no main version; nothing pruned");

  std::vector<std::string> versions;
  if (!VersionsOnServer(serverDir, versions, error)) return FailCommand(error);
  // Why each folder stays: offered, among the newest kept, or the newest older release that
  // had a file an offered version's Removed list names. A later build reads the Removed list
  // from the older releases on the server, so that folder keeps the name and its MD5 there.
  std::map<std::string, std::string> kept;
  // emplace leaves an existing key alone, so the first reason recorded for a folder wins: offered,
  // then newest, then holding a removed file.
  for (const std::string& version : offered) kept.emplace(version, "offered");
  unsigned newest = 0;
  for (const std::string& version : versions) {
    // Offered versions do not use up the allowance. With keep at 2 and folders 5, 4, 3, 2 in that
    // order, of which 5 is offered, 4 and 3 stay as the newest.
    if (offered.count(version) != 0 || newest == keep) continue;
    ++newest;
    kept.emplace(version, "among the newest " + std::to_string(keep) + " not offered");
  }
  for (const std::string& version : offered) {
    std::vector<std::string> older;
    if (!OlderVersions(serverDir, version, older, error)) return FailCommand(error);
    for (const std::string& name : RemovedNames(update, version, settings.mainVersion)) {
      // The search stops at the first older folder with the file, so one name keeps at most one
      // folder for a given offered version.
      const auto holder = std::find_if(older.begin(), older.end(), [&](const std::string& v) {
        return HoldsFile(serverDir + "/" + v + "/" + name);
      });
      if (holder != older.end()) kept.emplace(*holder, "holds " + name + " of " + version + "'s Removed list");
    }
  }

  size_t removedFolders = 0;
  for (const std::string& version : versions) {
    if (auto it = kept.find(version); it != kept.end()) {
      // The reason's text doubles as its kind: the folders kept for a removed file are reported,
      // while offered and newest ones stay silent.
      if (it->second.rfind("holds ", 0) == 0) {
        std::printf("kept %s/: it %s\n", version.c_str(), it->second.c_str());
      }
      continue;
    }
    std::error_code ec;
    const std::string path = serverDir + "/" + version;
    // remove_all counts the folder itself too, hence the subtraction below: a flat folder with 3
    // files yields 4 and is reported as 3.
    const std::uintmax_t count = std::filesystem::remove_all(path, ec);
    if (ec) return FailCommand("cannot remove " + path + ": " + ec.message());
    std::printf("removed %s/ (%ju files, copies and patches)\n", version.c_str(), count > 0 ? count - 1 : 0);
    ++removedFolders;
  }
  // The "/." at the end makes serverDir itself the parent that gets synced, since that is the
  // directory whose entries were deleted.
  if (removedFolders > 0 && !SyncParentDirectory(serverDir + "/.")) {
    return FailCommand("cannot sync " + serverDir + ": " + ErrnoText());
  }

  // The manifest objects nothing current refers to: those of the current manifest and its
  // window stay.
  Expected<std::vector<std::string>> history = ReadHistory(serverDir);
  if (!history) return FailCommand(history.problem().what);
  // The minimum keeps the end of the range inside a history shorter than the window. The extra one
  // is for the current manifest, which comes before its window.
  std::set<std::string> current(history->begin(), history->begin() + std::min(history->size(), kDeltaWindow + 1));
  // The digest of the manifest as it is on disk is added as well, so its object stays even when
  // the history does not list it.
  if (const std::optional<std::string> body = ReadWholeFile(manifestPath, kMaxManifestBytes)) {
    current.insert(Sha256Of(*body));
  }
  const std::vector<std::string> objects = RemoveObjectsOutside(serverDir, current);
  for (const std::string& name : objects) std::printf("removed %s\n", name.c_str());
  std::printf("pruned %s: %zu release folder%s and %zu manifest object%s removed\n", serverDir.c_str(),
              removedFolders, removedFolders == 1 ? "" : "s", objects.size(), objects.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace velquin::publish
