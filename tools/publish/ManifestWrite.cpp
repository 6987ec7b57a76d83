/*
 * Turns a changed manifest document into what gets published. ReadNotes checks release notes
 * before they enter the document. ArrangeVersions then gathers one block per offered version, from
 * the fresh build, the document itself or the server directory, and writes the blocks back
 * together; SaveManifest publishes the result by a signed or an unsigned route. Failures travel
 * back as Expected values, while remarks that stop nothing go to stderr.
 */
#include "publish/ManifestWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "core/Manifest.h"
#include "platform/FileSystem.h"
#include "publish/ManifestPublish.h"
#include "publish/PublishText.h"
#include "publish/ServerReleases.h"
#include "publish/Signing.h"

namespace velquin::publish {
namespace {

// Notes are a page of text or a few.
constexpr size_t kMaxNotesBytes = 16 << 20;

// The versions the settings offer, main first, each once.
std::vector<std::string> OfferedVersions(const ManifestSettings& settings) {
  // With main 2.0, gray 2.1 and pre-release 2.0 this yields 2.0, 2.1; an empty setting adds
  // nothing.
  std::vector<std::string> versions;
  for (const std::string* version : {&settings.mainVersion, &settings.grayVersion, &settings.preVersion}) {
    if (!version->empty() && std::find(versions.begin(), versions.end(), *version) == versions.end()) {
      versions.push_back(*version);
    }
  }
  return versions;
}

}  // namespace

Expected<std::string> ReadNotes(const std::string& path) {
  // The notes may come from a pipe (--notes <(...)) as well as from a file.
  std::optional<std::string> read = ReadWholeFile(path, kMaxNotesBytes, ReadFrom::AnyFile);
  if (!read) return Fail("cannot read notes file " + path + ": " + std::strerror(errno), errno);
  // Checked here so that a bad file is named in the message, before its text reaches the document.
  if (!IsXmlText(*read)) {
    return Fail("notes file " + path + " is not UTF-8 text (or holds control characters XML cannot store)");
  }
  // The explicit move is needed: a return does not move out of the optional's content by itself.
  return std::move(*read);
}


Expected<void> ArrangeVersions(pugi::xml_document& doc, const std::string& oldMain,
                               const std::string& serverDir,
                               const std::map<std::string, std::string>& notes,
                               const VersionBlock* built) {
  // Blocks are gathered first and written in one go at the end, so a failed listing returns before
  // WriteVersionBlocks is reached.
  const pugi::xml_node update = ChildNoCase(doc, schema::kUpdate);
  const ManifestSettings settings = ReadSettings(doc);
  const std::set<std::string> namesWithMode = NamesListedWithMode(update);
  std::vector<VersionBlock> blocks;
  for (const std::string& version : OfferedVersions(settings)) {
    const bool isMain = version == settings.mainVersion;
    VersionBlock block;
    if (built != nullptr && built->version == version) {
      block = *built;
    } else {
      block = FindVersionBlock(update, version, oldMain);
      // The server is asked only when the manifest held no list, and the version must pass
      // IsVersionText before it becomes part of a path.
      if (!block.files && IsVersionText(version) && IsDirectory(serverDir + "/" + version)) {
        std::vector<PublishedFile> list;
        std::vector<RemovedFile> removed;
        std::string error;
        if (!ListFromServer(serverDir, version, namesWithMode, list, error) ||
            !ComputeRemoved(serverDir, version, list, removed, error)) {
          return Fail(error);
        }
        std::fprintf(stderr, "velquin-publish: note: the list of %s was read from %s/%s/\n",
                     version.c_str(), serverDir.c_str(), version.c_str());
        block.list = std::move(list);
        block.removedList = std::move(removed);
        // Without notes of its own it would show the main version's.
        if (!block.log) block.notes = std::string();
      } else if (!block.files && isMain) {
        // Neither list nor directory: main moved from 1.2 to an absent 1.3 takes the block of 1.2,
        // which is relabelled 1.3 below.
        block = FindVersionBlock(update, oldMain, oldMain);
      } else if (!block.files) {
        continue;
      }
    }
    block.version = version;
    // Applied last, so notes passed in win over those of a built, found or listed block.
    if (auto it = notes.find(version); it != notes.end()) block.notes = it->second;
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return {};  // no main version: nothing to arrange (check says so)
  // Main is first in the offered order and is never skipped above, so when a main version is set
  // the front block is its own.
  const VersionBlock main = std::move(blocks.front());
  blocks.erase(blocks.begin());
  WriteVersionBlocks(update, main, blocks);
  return {};
}


Expected<void> SaveManifest(pugi::xml_document& doc, const std::string& serverDir,
                            const std::optional<trust::SecretKey>& key, uint32_t expiresInDays) {
  std::string error;
  if (key) {
    // Preparation has to succeed before saving starts; the short circuit also keeps its message in
    // error.
    if (!PrepareForSigning(doc, serverDir, expiresInDays, error) ||
        !SaveSignedManifest(doc, serverDir, *key, error)) {
      return Fail(error);
    }
    return {};
  }
  if (Expected<void> published = PublishManifest(serverDir, SerializeManifest(doc), std::nullopt, std::nullopt);
      !published) {
    return published;
  }
  NoteStaleSignature(serverDir);
  return {};
}


void NoteEmptyGrayRange(const pugi::xml_document& doc) {
  const ManifestSettings settings = ReadSettings(doc);
  // Both bounds are exclusive: 10 and 12 leave id 11, 10 and 11 leave none. Widening to 64 bits
  // keeps the largest GrayMin from wrapping to 0 when 1 is added.
  if (settings.grayVersion.empty() || uint64_t{settings.grayMin} + 1 < settings.grayMax) return;
  std::fprintf(stderr,
               "velquin-publish: note: no gray id lies between GrayMin %u and GrayMax %u, so no "
               "installation gets GrayVersion %s\n",
               settings.grayMin, settings.grayMax, settings.grayVersion.c_str());
}

}  // namespace velquin::publish
