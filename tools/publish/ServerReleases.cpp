/*
 * Reads the version directories that lie side by side under one server directory and derives
 * release facts from them: a version's file list, the files later releases dropped, and whether a
 * new tree may be published. ReadTree turns a directory into entries, and BuildOutputsIn and
 * ReleaseNameProblem sift out what is not part of a release before anything is hashed.
 * VersionsOnServer sets the newest-first order, OlderVersions keeps it, and ComputeRemoved relies
 * on it. Nothing here writes to disk or keeps state between calls. Where a function returns bool,
 * its output is complete only on true.
 */
#include "publish/ServerReleases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "core/Version.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "publish/Compress.h"
#include "publish/Handles.h"
#include "publish/Patch.h"
#include "publish/Progress.h"
#include "publish/PublishText.h"
#include "publish/ReleaseTree.h"
#include "publish/Signing.h"

namespace velquin::publish {
namespace fs = std::filesystem;

// Builds the list from the directory itself, so hashes and sizes are those of the bytes on the
// server. One refused entry, bad name or unreadable file fails the whole call rather than leaving
// a gap in the list.
bool ListFromServer(const std::string& serverDir, const std::string& version,
                    const std::set<std::string>& namesWithMode, std::vector<PublishedFile>& list,
                    std::string& error) {
  const std::string dir = serverDir + "/" + version;
  Tree tree;
  if (!ReadTree(dir, {}, tree, error)) return false;
  if (!tree.refusals.empty()) {
    error = "cannot list " + dir + ": \"" + tree.refusals.front().name + "\" " + tree.refusals.front().why;
    return false;
  }
  // The compressed copies and patches build made are no files of the release.
  const std::set<std::string> copies = BuildOutputsIn(tree);
  // Links count as zero because their targets are not hashed under the link's name.
  uint64_t total = 0;
  for (const TreeEntry& entry : tree.entries) total += entry.link.empty() ? entry.size : 0;
  Progress progress(total);
  list.clear();
  for (const TreeEntry& entry : tree.entries) {
    if (copies.count(entry.name) != 0) continue;
    if (const std::string problem = ReleaseNameProblem(entry.name); !problem.empty()) {
      error = "cannot list " + dir + ": \"" + entry.name + "\" " + problem;
      return false;
    }
    PublishedFile file;
    file.name = entry.name;
    // A link carries only its target; hash, size and mode keep their defaults.
    if (!entry.link.empty()) {
      file.link = entry.link;
    } else {
      file.hash = GetFileMd5(entry.source);
      if (file.hash.empty()) {
        error = "cannot read " + entry.source;
        return false;
      }
      file.size = entry.size;
      // The second argument says whether the manifest already gave this name a mode.
      file.mode = ModeToList(entry.mode, namesWithMode.count(entry.name) != 0);
      progress.Add(entry.size);
    }
    list.push_back(std::move(file));
  }
  return true;
}

// Collects names that older releases had and current lacks, each with the hash of its newest older
// copy. With a.txt in 1.0.0 and 1.1.0 but not in the current 1.2.0, the hash comes from 1.1.0.
bool ComputeRemoved(const std::string& serverDir, const std::string& version,
                    const std::vector<PublishedFile>& current, std::vector<RemovedFile>& removed,
                    std::string& error) {
  std::set<std::string> names;
  std::set<std::string> directories;
  for (const PublishedFile& file : current) {
    names.insert(file.name);
    // Records each parent path: bin/tools/run adds bin and bin/tools. An older file named bin is
    // then treated as covered, since that name is now a directory.
    for (size_t slash = file.name.find('/'); slash != std::string::npos;
         slash = file.name.find('/', slash + 1)) {
      directories.insert(file.name.substr(0, slash));
    }
  }
  // A name under one that current lists (a file, or a link to a directory) is not a file of its
  // own any more; removing it would reach through that entry.
  auto coveredByCurrent = [&](const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (names.count(name.substr(0, slash)) != 0) return true;
    }
    return names.count(name) != 0 || directories.count(name) != 0;
  };

  std::vector<std::string> older;
  if (!OlderVersions(serverDir, version, older, error)) return false;

  // Newest first: the first release found with a name gives its last hash.
  std::map<std::string, std::string> found;  // name -> path of its newest copy
  for (const std::string& old : older) {
    Tree tree;
    if (!ReadTree(serverDir + "/" + old, {}, tree, error)) return false;
    // What that release could not have published (a stray link, version.ini) is no file an
    // installation got from it: its refusals are ignored; nor is a compressed copy or a patch.
    const std::set<std::string> copies = BuildOutputsIn(tree);
    for (const TreeEntry& entry : tree.entries) {
      // The found check makes the newest copy win, as older versions come later in the loop. The
      // key file is left out because no release removes it.
      if (!entry.link.empty() || found.count(entry.name) != 0 || coveredByCurrent(entry.name) ||
          copies.count(entry.name) != 0 || IsKeyFile(entry.name) ||
          !ReleaseNameProblem(entry.name).empty()) {
        continue;
      }
      found.emplace(entry.name, entry.source);
    }
  }
  removed.clear();
  // Hashing waits until the scan is over, so a name present in many releases is read once. The map
  // also puts the result in name order.
  for (const auto& [name, path] : found) {
    const std::string hash = GetFileMd5(path);
    if (hash.empty()) {
      error = "cannot read " + path;
      return false;
    }
    removed.push_back({name, hash});
  }
  return true;
}

// A release that brings a key must bring a readable one as a regular file; a release without one
// passes only if no older version directory holds one.
Expected<void> CheckReleaseKey(const std::string& serverDir, const std::string& version,
                               const Tree& tree) {
  const std::string name(kKeyFileName);
  const auto entry = std::find_if(tree.entries.begin(), tree.entries.end(),
                                  [](const TreeEntry& e) { return IsKeyFile(e.name); });
  if (entry != tree.entries.end()) {
    if (!entry->link.empty()) {
      return Fail("release file \"" + entry->name +
                  "\" is a link; the installation's key must be the key file itself");
    }
    if (const Expected<trust::PublicKey> key = ReadPublicKeyFile(entry->source); !key) {
      return Fail("release file \"" + entry->name + "\" " + key.problem().what +
                  "; installations that took it would refuse every later update");
    }
    // A valid key ends the check without a comparison to older ones, which is what lets a rotated
    // key through.
    return {};
  }
  // A server directory not made yet holds no older release.
  if (!PathExists(serverDir)) return {};
  // This lookup fails on a directory that cannot be opened, hence the existence test before it.
  std::vector<std::string> older;
  std::string error;
  if (!OlderVersions(serverDir, version, older, error)) return Fail(error);
  for (const std::string& old : older) {
    struct stat info {};
    // lstat does not follow links, so even a dangling link under the key's name counts as a key.
    if (lstat((serverDir + "/" + old + "/" + name).c_str(), &info) == 0) {
      return Fail("the release has no " + name + ", and " + old +
                  " had one: the key is each installation's own and no release removes it; "
                  "put the key (or, to rotate, the new key) in the release");
    }
  }
  return {};
}

// Lists version directories newest first. Files, links and names that are not version text are
// skipped.
bool VersionsOnServer(const std::string& serverDir, std::vector<std::string>& versions, std::string& error) {
  versions.clear();
  std::error_code ec;
  for (fs::directory_iterator it(serverDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from ec, so an entry whose type cannot be read is passed over instead of ending
    // the loop as a failure.
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError) && IsVersionText(name)) {
      versions.push_back(name);
    }
  }
  // Covers both opening and advancing: a failed increment ends the loop early, and the partial
  // list must not pass for a full one.
  if (ec) {
    error = "cannot read " + serverDir + ": " + ec.message();
    return false;
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return IsNewerVersion(b, a); });
  return true;
}

bool OlderVersions(const std::string& serverDir, const std::string& version,
                   std::vector<std::string>& older, std::string& error) {
  if (!VersionsOnServer(serverDir, older, error)) return false;
  older.erase(std::remove_if(older.begin(), older.end(),
                             [&](const std::string& name) { return !IsNewerVersion(name, version); }),
              older.end());
  return true;
}

namespace {

// Whether the two files hold the same bytes; false as well when either cannot be read.
bool SameBytes(const std::string& a, const std::string& b) {
  std::unique_ptr<FILE, FileClose> left(std::fopen(a.c_str(), "rb"));
  std::unique_ptr<FILE, FileClose> right(std::fopen(b.c_str(), "rb"));
  if (!left || !right) return false;
  std::vector<char> one(1 << 16);
  std::vector<char> two(1 << 16);
  for (;;) {
    const size_t n = std::fread(one.data(), 1, one.size(), left.get());
    const size_t m = std::fread(two.data(), 1, two.size(), right.get());
    if (n != m || std::memcmp(one.data(), two.data(), n) != 0) return false;
    // A short read means end of file or an error, and ferror tells them apart. A file of exactly
    // 65536 bytes takes a second round that reads 0 bytes and ends here.
    if (n < one.size()) return std::ferror(left.get()) == 0 && std::ferror(right.get()) == 0;
  }
}

}  // namespace

// Names the entries whose published copy would get different content under the same path. Files
// that exist only in versionDir are not reported.
std::vector<std::string> ChangedInPlace(const std::string& versionDir, const Tree& tree) {
  std::vector<std::string> changed;
  for (const TreeEntry& entry : tree.entries) {
    if (entry.linkToDirectory) continue;
    const std::string target = versionDir + "/" + entry.name;
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) continue;  // new: nothing of it is cached yet
    // A target that is not a regular file counts as changed whatever it leads to, and so does a
    // pair that cannot be read.
    if (!S_ISREG(st.st_mode) || !SameBytes(entry.source, target)) changed.push_back(entry.name);
  }
  return changed;
}

std::set<std::string> BuildOutputsIn(const Tree& tree) {
  std::set<std::string> names = CompressedCopiesIn(tree);
  names.merge(PatchesIn(tree));
  return names;
}

// Gathers names from every file list directly under the node into one set, so a mode given in one
// list counts for all. The attribute's presence decides, not its value.
std::set<std::string> NamesListedWithMode(pugi::xml_node update) {
  std::set<std::string> names;
  for (pugi::xml_node list : update.children()) {
    if (list.type() != pugi::node_element || !EqualsNoCaseAscii(list.name(), schema::kFiles)) continue;
    for (pugi::xml_node entry : list.children()) {
      if (IsEntryElement(entry) && AttributeNoCase(entry, schema::kMode)) names.insert(AttributeNoCase(entry, schema::kName).value());
    }
  }
  return names;
}

}  // namespace velquin::publish
