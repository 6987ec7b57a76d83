// Editing and saving version.xml: the Setting values, the notes and the file list, written
// so that the updater's own reader gets them back unchanged. Any thread: plain functions; a
// document is used by one thread at a time.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velquin::publish {

// The Setting values one call changes; an unset member keeps what the manifest holds. An
// empty gray or pre-release version removes that element, which switches the release off.
struct SettingChanges {
  std::optional<std::string> mainVersion;
  std::optional<std::string> grayVersion;
  std::optional<uint32_t> grayMin;
  std::optional<uint32_t> grayMax;
  std::optional<std::string> preVersion;
  // true writes <Atomic>1</Atomic> (installations update all or nothing), false removes it.
  std::optional<bool> atomic;
  // Replaces every Mirror of Setting with these URLs, in this order (none: removes them all).
  std::optional<std::vector<std::string>> mirrors;
  // false writes <KeepPrevious>0</KeepPrevious> (installations keep no previous version);
  // true removes it, since keeping is what an absent element means.
  std::optional<bool> keepPrevious;
  // Writes <HealthSeconds>N</HealthSeconds>; 0 removes it (no watch).
  std::optional<uint32_t> healthSeconds;

  bool Empty() const {
    return !mainVersion && !grayVersion && !grayMin && !grayMax && !preVersion && !atomic && !mirrors &&
           !keepPrevious && !healthSeconds;
  }
};

// A patch beside a file (name + "." + from + ".zpatch"), listed as a Patch child of its entry.
struct PatchRef {
  std::string from;    // MD5 of the older file it applies to
  uint64_t size = 0;
  std::string hash;    // MD5 of the patch
  std::string sha256;  // empty (and not written) unless signing
};

struct PublishedFile {
  std::string name;    // relative, "/"-separated
  std::string hash;    // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits; empty (and not written) unless signing
  uint64_t size = 0;
  // The compressed copy beside the file (name + ".zst"): its size, 0 when there is none, and
  // its SHA-256 (empty unless signing).
  uint64_t zsize = 0;
  std::string zsha256;
  std::optional<unsigned> mode;  // permission bits to list; none: the updater's own rule
  std::vector<PatchRef> patches;  // by from, ascending
  std::string link;  // non-empty: a link entry with this target (no hash, sha256, size or mode)
};

// A file an earlier release had and this one has not, with its MD5 in the newest release
// that had it: installations still holding exactly those bytes remove it.
struct RemovedFile {
  std::string name;
  std::string hash;
};

// One version's Log, Files and Removed. Each is either carried from a manifest as it is (a
// node, owned by a document that outlives the write) or made now; neither: left out.
struct VersionBlock {
  std::string version;
  pugi::xml_node log, files, removed;
  std::optional<std::string> notes;
  std::optional<std::vector<PublishedFile>> list;
  std::optional<std::vector<RemovedFile>> removedList;
};

// The value of a node's version attribute (found without regard to case); empty without one.
std::string VersionAttribute(pugi::xml_node node);

// The manifest's own Log, Files and Removed for version, as publishers wrote them: those with
// version="<version>", or, when version is the manifest's main version and it has no Files of
// its own, the first ones without a version attribute. Unset members are null nodes; files
// is null when the manifest has no list for that version.
VersionBlock FindVersionBlock(pugi::xml_node update, const std::string& version,
                              const std::string& mainVersion);

// Rewrites every Log, Files and Removed: the main version's first and without a version
// attribute (so updaters that know no versions read the main version's), then each other
// block's with version="<its version>". The main version's Log and Files stay where they are
// in the document, so a manifest without other versions keeps its exact bytes. A Removed
// element is written only when it has entries.
void WriteVersionBlocks(pugi::xml_node update, const VersionBlock& main,
                        const std::vector<VersionBlock>& others);

// The largest manifest read: one of a hundred thousand files is some 15 MB.
inline constexpr size_t kMaxManifestBytes = 256 << 20;

// Reads SERVERDIR/version.xml into doc with the updater's parser. False with a message when
// it cannot be read, is not well-formed, or its root element is not Update.
bool ReadManifestFile(const std::string& path, pugi::xml_document& doc, std::string& error);

// Gives the document an Update root with a Setting element when it has none (a new manifest)
// and returns the Update element.
pugi::xml_node EnsureUpdate(pugi::xml_document& doc);

// Changes the given Setting values in place; every other node stays as it was.
void ApplySettings(pugi::xml_node update, const SettingChanges& changes);

// Appends <Withdrawn>version</Withdrawn> to Setting unless an element there already names
// that version (its text compared as written, as the updater reads it). True when it was added.
bool AddWithdrawn(pugi::xml_node update, const std::string& version);

// Replaces a Log element's content with the notes, and a Files element's children with one
// File element per entry, in the given order, each with a Patch child per patch.
void FillLog(pugi::xml_node log, const std::string& notes);
void FillFiles(pugi::xml_node list, const std::vector<PublishedFile>& files);

// Sets Setting/Expires (a signed manifest's end of validity), appending it when absent.
void SetExpires(pugi::xml_node update, const std::string& utcTime);

// Gives a Files entry the sha256 and size attributes it lacks; present ones stay as they are.
void AddMissingDigest(pugi::xml_node entry, const std::string& sha256, uint64_t size);

// The document's bytes as the manifest file holds them.
std::string SerializeManifest(const pugi::xml_document& doc);


}  // namespace velquin::publish
