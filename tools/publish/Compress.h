// Making the compressed copies build puts beside the release files on the server (name +
// ".zst", one zstd frame of the file's bytes, made by libzstd; check rebuilds them as the
// updater does: Rebuild.h), and choosing the files that get one. Made on every core: CompressAll runs its own worker threads and returns when
// they are joined; the rest is called by one thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/Expected.h"
#include "publish/ManifestEdit.h"
#include "publish/ReleaseTree.h"

namespace velquin::publish {

// The levels --level takes: libzstd's ordinary ones, whose window stays within what the
// updater accepts (ZstdDecoder::kDefaultMaxWindowLog).
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 19;
inline constexpr int kDefaultLevel = 19;
// Without --level a file of kLargeCopyFrom or more is compressed at kLargeCopyLevel: level 19
// takes minutes of every core for a file of hundreds of megabytes, for a copy a tenth smaller
// than level 12's (the chromium binary of 297 MB: 129 s of a core and 85.8 MB at 19, 12.6 s and
// 95.1 MB at 12). Most installations of a large program take its patch, not its copy.
inline constexpr uint64_t kLargeCopyFrom = 64ull << 20;
inline constexpr int kLargeCopyLevel = 12;
// What --level left unsaid: each file at CopyLevelFor's choice.
inline constexpr int kLevelBySize = 0;

// The level a file of this size is compressed at: the level asked for, or with kLevelBySize
// the default one for its size.
int CopyLevelFor(int level, uint64_t size);

// One file to compress and what came of it.
struct CompressJob {
  std::string path;         // the file on the server; the copy is path + ".zst"
  uint64_t size = 0;        // its size
  bool withSha256 = false;  // a signed manifest lists the copy's SHA-256
  // Results: kept when the copy saves at least a tenth of the size; otherwise no copy is on
  // the server (one an earlier build left is removed).
  bool kept = false;
  uint64_t zsize = 0;
  std::string zsha256;
  std::string error;  // non-empty when the copy could not be written or an old one removed
};

// Compresses every job's file at the level (CopyLevelFor), on as many threads as the process
// has cores. False when any job failed (its error says why).
bool CompressAll(std::vector<CompressJob>& jobs, int level);

// What build reports of the copies it made.
struct CompressionTotals {
  size_t files = 0;
  uint64_t bytes = 0;   // of the files that have a copy
  uint64_t zbytes = 0;  // of their copies
};

// Puts a compressed copy beside each published file that it makes a tenth smaller (on every
// core) and lists its size, and its SHA-256 when signing; removes the copies an earlier build
// of the version left where none is made now. A name whose copy would take a name the release
// itself holds gets none. The problem when a copy could not be made or an old one removed.
Expected<CompressionTotals> MakeCompressedCopies(const std::string& versionDir,
                                                 std::vector<PublishedFile>& published, bool compress,
                                                 int level, bool withSha256);

// Removes path + ".zst" when it is there (a plain release over an earlier build). False with a
// message when it is there and cannot be removed.
bool RemoveCompressedCopy(const std::string& path, std::string& error);

// The names among a tree's entries that are build's compressed copies: "X.zst" beside a file
// entry "X", beginning with a zstd frame's magic number. Listing a version from the server
// leaves them out.
std::set<std::string> CompressedCopiesIn(const Tree& tree);

}  // namespace velquin::publish
