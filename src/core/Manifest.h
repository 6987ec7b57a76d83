// Reading the update manifest version.xml: parsing, the version settings, the choice of the
// version that applies, and the file entries with their safety checks. The names and value
// rules it reads by are core/ManifestSchema.h's. Any thread: plain
// functions; a pugixml document is used by one thread at a time.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ManifestEntry.h"
#include "core/ManifestSchema.h"

namespace velquin {

// The files each installation keeps for itself at the top of its install directory: its
// version (and gray identifier), and the marker that asks for pre-releases.
inline constexpr std::string_view kVersionFileName = "version.ini";
inline constexpr std::string_view kPreMarkerFileName = "preupdate.txt";
// The journal of an all-or-nothing install (Setting/Atomic), there only while the moves of
// such an install are under way or were cut short (update/InstallJournal.h).
inline constexpr std::string_view kJournalFileName = ".velquin-update.journal";
// The installation's trust anchor, the publisher's public key (update/TrustAnchor.h). A release
// may ship it, to give installations a new key, but it is the installation's own: an update
// never removes it and replaces it only with a key.
inline constexpr std::string_view kKeyFileName = "update-key.pub";
// The updater's own folder at the top of each installation: the previous version kept by
// the last update (update/PreviousVersion.h) and what the updater remembers about this
// installation. No release may name it or anything in it.
inline constexpr std::string_view kUpdaterFolderName = ".velquin-update";
// At most this many Setting/Withdrawn versions are read; the rest are ignored.
inline constexpr size_t kMaxWithdrawn = 256;
// The longest watch of a newly started version a manifest may ask for (Setting/HealthSeconds);
// a longer one reads as this.
inline constexpr uint32_t kMaxHealthSeconds = 3600;

// Parses the manifest bytes exactly as received, with pugixml's default options and its
// automatic encoding detection (byte-order mark, layout of the first bytes, declaration).
// The parser's result: true when well-formed; otherwise its description and the byte offset
// where the XML breaks (an empty body has no document element).
pugi::xml_parse_result LoadManifest(std::string_view body, pugi::xml_document& doc);

// The values under Update/Setting and Update/Log. An absent element reads as empty text or 0.
struct ManifestSettings {
  std::string mainVersion;
  std::string grayVersion;
  std::string preVersion;
  std::string log;
  uint32_t grayMin = 0;
  uint32_t grayMax = 0;
  std::string expires;  // Setting/Expires as written (UTC, "2027-01-31T00:00:00Z"); not parsed
  // Setting/Atomic is 1 (ParseSwitch): the update installs every file or none. Any other text
  // (or none) keeps the install file by file.
  bool atomic = false;
  // Setting/Mirror, in order, each as ParseMirrorUrl gives it (ending with "/"); texts that are
  // no such URL are left out, and so is every one past kMaxMirrors. The manifest and its
  // signature come from the base URL only; files may also come from these.
  std::vector<std::string> mirrors;
  // Setting/KeepPrevious: an update keeps what it replaces (the previous version), unless the
  // publisher says 0 (ParseSwitch). Absent or unreadable reads as keeping.
  bool keepPrevious = true;
  // Setting/Withdrawn, in order, each as written (at most kMaxWithdrawn): versions the
  // publisher took back. Only a signed manifest's are acted on (the caller decides).
  std::vector<std::string> withdrawn;
  // Setting/HealthSeconds: how long the updater watches the program it started after an
  // update (0: not at all), at most kMaxHealthSeconds.
  uint32_t healthSeconds = 0;
};

// Everything is absent when the document's element is not Update.
ManifestSettings ReadSettings(const pugi::xml_document& doc);

// Update/Files, or a null node when either is absent.
pugi::xml_node FindFilesElement(const pugi::xml_document& doc);

enum class VersionKind { Pre, Gray, Main, None };

struct VersionChoice {
  VersionKind kind = VersionKind::None;
  std::string version;        // the manifest's text unchanged; empty with None
  bool mainCompared = false;  // the main version was compared: log "remote:" and "local:"
  // The installed version was withdrawn and the version chosen is older than it: the update
  // takes the installation back.
  bool downgrade = false;
};

// Whether the manifest's Setting/Withdrawn list is acted on: only a signed manifest's, since
// anyone on the path of an unsigned one could otherwise send an installation back to an
// older release.
enum class WithdrawnRule { Ignore, Honour };

// True when the installed version's text is one of the withdrawn versions, exactly as
// written (the publisher names the version as it published it, and version.ini records that
// text unchanged).
bool IsWithdrawn(const ManifestSettings& settings, const std::string& localVersion);

// Picks the version this installation is to get. The pre-release version when the marker file
// exists and it is newer than the local version; otherwise the gray version when it is newer
// and grayMin < grayId < grayMax; otherwise the main version when it is newer; otherwise
// None. An empty version text is never chosen, whatever the local version reads as.
// With WithdrawnRule::Honour and an installed version the publisher withdrew (IsWithdrawn),
// "newer" is not asked: the installation's channel decides alone (the pre-release when the
// marker exists and PreVersion is set; else the gray version when it is set and the
// identifier in range; else the main version) and its version is chosen whenever it reads
// as another version than the installed one (IsNewerVersion either way); None otherwise.
VersionChoice SelectVersion(const ManifestSettings& settings, const std::string& localVersion,
                            uint32_t grayId, bool preMarkerExists,
                            WithdrawnRule withdrawn = WithdrawnRule::Ignore);

// True for an entry of Files or Removed: a File element (any letter case). Every other child,
// an element of another name, text or a comment, is passed over, as an updater that does not
// know it passes over what a newer publisher adds.
bool IsEntryElement(pugi::xml_node node);

// The number of entries (IsEntryElement) directly under a Files or Removed element; 0 for a
// null node. Counting makes nothing, so a list can be judged before its entries are made.
size_t CountEntries(pugi::xml_node list);

// The most entries the updater takes from one Files or Removed list: a manifest that lists
// more is refused whole, before any entry is made (ManifestFetch). A release of a million
// files is far beyond any program's, and the bound keeps what a hostile manifest of 64 MiB
// (the most the updater reads) can make it hold in proportion to that size.
inline constexpr size_t kMaxListedEntries = 1000000;

// One entry per entry element of Files (IsEntryElement), in document order. The attributes
// name, hash, sha256, size, zsize, zsha256, mode and link are found without regard to case; size
// and zsize are read with ParseUnsigned64 (64 bits: a file of 4 GiB and more is listed whole),
// mode with ParseMode (kBadMode when it is a problem); a link attribute, even an empty one,
// makes the entry a link. An entry's Patch children (any case) with from and hash of 32
// hexadecimal digits, a size (ParseUnsigned64) above 0 and, when present, a sha256 of 64 become
// its patches, in lower case; other Patch children are passed over. The entry's progress
// counter totalSize starts at its listed size. A null node gives no entries.
std::vector<std::shared_ptr<ManifestEntry>> LoadManifestEntries(pugi::xml_node files);

// True when the update fetches the entry's compressed copy (name + ".zst") first: the entry
// lists a zsize and a size, and, when it lists a sha256 (a signed manifest), a zsha256 too. A link never.
// Whatever goes wrong with the copy, the plain file comes instead.
bool UsesCompressedCopy(const ManifestEntry& item);

// The patch (an index into item.patches->list) that rebuilds the entry's file from the
// installed file with MD5 installedMd5 (any letter case): the first whose from matches; in a
// signed manifest (an entry with a sha256) only one with a sha256. -1 when none fits, for a
// link, and for an entry that lists no size (it has nothing to decode into).
int ChoosePatch(const ManifestEntry& item, std::string_view installedMd5);

// The suffix of a patch on the server, and its whole name there: name + "." + from + suffix.
inline constexpr std::string_view kPatchSuffix = ".zpatch";
std::string PatchName(std::string_view name, const FilePatch& patch);

// The suffix of an entry's compressed copy on the server.
inline constexpr std::string_view kCompressedSuffix = ".zst";

// One file of a Removed list: a file that earlier releases had, with its last MD5.
struct RemovedItem {
  std::string name;
  std::string hash;
};

// One item per entry element of Removed (IsEntryElement), in document order, with its name and hash
// attributes (found without regard to case). A null node gives none.
std::vector<RemovedItem> LoadRemovedItems(pugi::xml_node removed);

enum class EntryProblem {
  None,
  UnsafeName,   // would not name a file inside the install directory
  NameTooLong,  // more than 259 UTF-16 units
  HashTooLong,  // more than 32 UTF-16 units
};

// Checks an entry before anything is created for it. The name is unsafe when, with every
// backslash read as "/", it is absolute, has a ".." component, or names no file at all
// (empty, ending in a separator, or ending in a "." component).
EntryProblem CheckEntry(const ManifestEntry& item);

// A few words on a problem, for the log and the publishing tool.
const char* DescribeProblem(EntryProblem problem);

// True when the name (read as CheckEntry reads it, "." components passed over) is one of the
// files each installation keeps for itself at the top of its directory, version.ini,
// preupdate.txt or the install journal, in any letter case, or the updater's own folder
// (kUpdaterFolderName) or anything inside it. No release may list them.
bool IsInstallationFile(std::string_view name);

// True when the name (read as IsInstallationFile reads it) is the installation's key file,
// kKeyFileName at the top, in any letter case. A Removed list never removes it, and no link
// takes its place.
bool IsKeyFile(std::string_view name);

// True when the link target, resolved from the directory of the link named `name`, stays
// inside the install directory, read by its text alone: not empty, not absolute, and never
// more ".." than the directories above it.
bool LinkStaysInside(std::string_view name, std::string_view target);

// An entry's name as the file system sees it: its components read with either separator, the
// "." and empty ones passed over, joined with "/" ("a\\.\\b" is "a/b"). The form the link
// names of LinkClimbsThroughLink are kept in.
std::string PlainName(std::string_view name);

// True when the link target, resolved from the directory of the link named `name`, passes
// through one of `linkNames` (another link of the same release, each in PlainName's form) and
// climbs ("..") after it: the kernel follows that link, and the ".." climbs from wherever
// that link leads, not from where the target's text says. Two links each harmless alone
// ("a/b/up" -> "../..", "esc" -> "a/b/up/../outside") leave the install directory that way.
// Passing through a link without climbing afterwards ("bin/tool" -> "../lib/current/tool"
// with "lib/current" -> "v2") only descends from a place that link's own check keeps
// inside, and ending at a link is harmless: each link is resolved from its own place.
bool LinkClimbsThroughLink(std::string_view name, std::string_view target,
                           const std::unordered_set<std::string>& linkNames);

enum class EntryRefusal {
  None,
  InstallationFile,  // version.ini, preupdate.txt, the updater's folder (IsInstallationFile)
  BadMode,           // a mode that is a problem to ParseMode
  BadLink,           // a link target that LinkStaysInside refuses
  KeyLink,           // a link in the place of the installation's key (IsKeyFile)
};

// What CheckEntry leaves to the entry's other attributes; checked after it.
EntryRefusal CheckEntryKind(const ManifestEntry& item);

// A few words on a refusal, for the log.
const char* DescribeRefusal(EntryRefusal refusal);

}  // namespace velquin
