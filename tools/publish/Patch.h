// Making the patches build puts beside a release file on the server: one zstd frame per older
// content of the file, made with that older file as the reference, so an installation holding it
// downloads the difference only. Named name + "." + MD5 of the older file + ".zpatch"; `zstd -d
// --long=31 --patch-from=OLD PATCH -o NEW` rebuilds the file from one (check rebuilds it as the
// updater does: Rebuild.h). MakePatches runs its own worker threads and returns when they are
// joined; the rest is called by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"
#include "publish/ManifestEdit.h"
#include "publish/ReleaseTree.h"

namespace velquin::publish {

inline constexpr std::string_view kPatchSuffix = ".zpatch";
// How many of the newest older versions on the server build makes patches from by default.
inline constexpr unsigned kDefaultPatchFromLast = 3;

// name + "." + from + ".zpatch": where the patch from the content whose MD5 is from lies.
std::string PatchName(const std::string& name, const std::string& from);

// One patch to make and what came of it.
struct PatchJob {
  std::string newPath;   // the file on the server
  uint64_t newSize = 0;
  std::string oldPath;   // the older file it is made from
  uint64_t oldSize = 0;
  std::string from;      // the older file's MD5, lower case
  // The patch is kept only when it is smaller than this (the compressed copy, or the file).
  uint64_t limit = 0;
  bool withSha256 = false;  // a signed manifest lists the patch's SHA-256
  // Results: kept, or no patch is on the server (one an earlier build left is removed).
  bool kept = false;
  uint64_t size = 0;
  std::string hash;    // MD5 of the patch
  std::string sha256;  // empty unless withSha256
  std::string error;   // non-empty when it could not be made, written or an old one removed
};

// The patch of bytes against reference held in memory, the same frame MakePatches writes for a
// file (the smallest of the same candidate sets: level 19, the reference as prefix, content
// size and checksum in the header); an empty reference gives a plain level-19 frame. The
// manifest's own objects are made with it (ManifestPublish.h).
Expected<std::string> MakePatchBytes(std::string_view reference, std::string_view bytes);

// Makes every job's patch, several at once on as many threads as the machine has cores; a large
// pair also on libzstd's own workers (SetZstdWorkers), and a pair without a compressed copy only
// after the probe (PatchCanPay) found something to gain. False when any job failed (its error
// says why).
bool MakePatches(std::vector<PatchJob>& jobs);

// What build reports of the patches it made.
struct PatchTotals {
  size_t patches = 0;
  size_t files = 0;     // that have at least one
  uint64_t bytes = 0;   // of the patches
  size_t fromOutside = 0;  // made from --patch-from only
};

// Where build takes the older files it makes patches from: the newest fromLast older versions
// in serverDir (older than version), and patchFrom, a release directory that is not there.
struct PatchSources {
  std::string serverDir;
  std::string version;
  unsigned fromLast = kDefaultPatchFromLast;
  std::optional<std::string> patchFrom;
};

Expected<PatchTotals> MakeFilePatches(const PatchSources& where, const std::string& versionDir,
                                      std::vector<PublishedFile>& published, bool withSha256);

// The names among a tree's entries that are build's patches: "X.<32 hex digits>.zpatch" beside
// a file entry "X", beginning with a zstd frame's magic number. Listing a version from the
// server leaves them out.
std::set<std::string> PatchesIn(const Tree& tree);

// Whether name (a file beside `file` on the server) has the form of one of its patches.
bool IsPatchNameOf(const std::string& name, const std::string& file);

}  // namespace velquin::publish
