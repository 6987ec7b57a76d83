#include "publish/Patch.h"

// The advanced parameters (maxBlockSize) are only declared under this name; the library is the
// one the tool is built against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "core/Md5.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/MappedFile.h"
#include "publish/EveryCore.h"
#include "publish/Handles.h"
#include "publish/Probe.h"
#include "publish/ServerReleases.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// One way to make a patch. Level 19 with nothing else is what `zstd -19 --long=31
// --patch-from` does; it is always tried for the files where time allows, so their patch is
// never larger than that one. The others cut the frame into smaller blocks, whose entropy
// tables then follow the parts of a binary that changed in different ways (code, tables,
// strings), and let the optimal parser look further for long matches. On the libcurl 7.88.1
// library (712 KB, deb12u5 to deb12u15) the first gives 60856 bytes and the second 59544;
// larger targetLength, chainLog and searchLog, level 22, or turning the long-distance matcher
// off gave nothing more there: what is left is addresses that moved, which matches cannot
// express.
struct Candidate {
  int level;
  int targetLength;  // 0: the level's own
  int maxBlockSize;  // 0: zstd's 128 KiB
  int ldmMinMatch;   // 0: libzstd's own (64)
  int jobSize;       // 0: libzstd's own; the part of the file each of libzstd's workers takes
  int searchLog;     // 0: the level's own
};
constexpr Candidate kPlain{19, 0, 0, 0, 0, 0};
constexpr Candidate kSmallBlocks{19, 4096, 64 << 10, 0, 0, 0};
constexpr Candidate kSmallerBlocks{19, 0, 32 << 10, 0, 0, 0};
// A pair of hundreds of megabytes: level 19 takes minutes of every core. Measured on the
// chromium pair (279 MB to 297 MB, 150.0.7871.100 to 156.0.8078.159) on two cores, where
// `zstd -19 --long=31 --patch-from` takes 217 to 235 s for 77.6 MB (one thread: 75.1 MB):
// - The first of libzstd's jobs indexes the whole older file before any job can go on, on one
//   core (about 55 s of level 18's 78 s for the first 64 MB of the file); more, smaller jobs
//   do not shorten that, and cost bytes: jobs of 128 MiB (three here) gave 76.3 MB where
//   libzstd's own 32 MiB gave 78.2 MB, in the same time.
// - The long-distance matcher taking matches of 32 bytes on, instead of 64, finds more of the
//   older file: one thread at level 18 made 73.2 MB against level 19's 75.1 MB.
// - Level 18 with the search depth of 2^4 (level 18's own: 2^6) indexes and searches faster:
//   84 s for 76.8 MB on two workers, against 95 s for 76.3 MB at 2^6 and 80 s for 78.1 MB at
//   2^3 (beyond the command line's 77.6 MB).
constexpr Candidate kLarge{18, 0, 0, 32, 128 << 20, 4};

// Pairs larger than this together get kLarge alone.
constexpr uint64_t kLargePairFrom = 128ull << 20;

// The sets tried for a pair of files of these sizes together. A level-19 patch runs at about
// a megabyte in two or three seconds on one core (a 300 MB file takes some 13 minutes), so
// small files try three sets, middling ones two, and large ones one cheaper set.
std::vector<Candidate> CandidatesFor(uint64_t bytes) {
  if (bytes <= (8ull << 20)) return {kPlain, kSmallBlocks, kSmallerBlocks};
  if (bytes <= kLargePairFrom) return {kPlain, kSmallBlocks};
  return {kLarge};
}

// The window: both files at once (the reference comes first in it), so every part of the older
// file stays reachable, as `zstd --patch-from` chooses it; at most 2 GiB, what the updater
// decodes.
int WindowLogFor(uint64_t oldSize, uint64_t newSize) {
  const uint64_t larger = std::max(oldSize, newSize);
  int log = 0;
  while (log < 63 && (larger >> log) > 1) ++log;
  return std::clamp(log + 1, ZSTD_WINDOWLOG_MIN, 31);
}

// Compresses the new file against the old one with the candidate into out (capacity bytes).
// Returns the size, or 0 when it did not fit (or the parameter set is not available); error
// is set only for a failure that no other set would avoid.
size_t MakeOne(ZSTD_CCtx* ctx, std::string_view oldBytes, std::string_view newBytes,
               const Candidate& candidate, int windowLog, char* out, size_t capacity,
               std::string& error) {
  if (const size_t reset = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
      ZSTD_isError(reset)) {
    error = ZSTD_getErrorName(reset);
    return 0;
  }
  // The frame carries the size and a checksum of the file it rebuilds, so a decoder catches a
  // patch applied to the wrong file by itself.
  const std::pair<ZSTD_cParameter, int> common[] = {
      {ZSTD_c_compressionLevel, candidate.level},
      {ZSTD_c_windowLog, windowLog},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
  };
  for (const auto& [parameter, value] : common) {
    if (const size_t set = ZSTD_CCtx_setParameter(ctx, parameter, value); ZSTD_isError(set)) {
      error = ZSTD_getErrorName(set);
      return 0;
    }
  }
  // The tuning is a bonus: a library that refuses it skips this set. 0 leaves libzstd's own.
  const std::pair<ZSTD_cParameter, int> tuning[] = {
      {ZSTD_c_targetLength, candidate.targetLength},
      {ZSTD_c_maxBlockSize, candidate.maxBlockSize},
      {ZSTD_c_ldmMinMatch, candidate.ldmMinMatch},
      {ZSTD_c_searchLog, candidate.searchLog},
  };
  for (const auto& [parameter, value] : tuning) {
    if (value > 0 && ZSTD_isError(ZSTD_CCtx_setParameter(ctx, parameter, value))) return 0;
  }
  // A large pair is cut into jobs that libzstd's own workers make at once, each job seeing the
  // older file through the long-distance matcher: both cores busy on one file. The frame stays
  // one frame with the same window, as `zstd --patch-from` makes with its workers; the
  // candidate may say how large the jobs are.
  if (SetZstdWorkers(ctx, uint64_t{oldBytes.size()} + newBytes.size()) > 0 && candidate.jobSize > 0 &&
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_jobSize, candidate.jobSize))) {
    return 0;
  }
  if (const size_t set = ZSTD_CCtx_refPrefix(ctx, oldBytes.data(), oldBytes.size()); ZSTD_isError(set)) {
    error = ZSTD_getErrorName(set);
    return 0;
  }
  // Under the bus-error guard: a release file cut while it is read fails this patch, not build.
  size_t made = 0;
  auto compress = [&] { made = ZSTD_compress2(ctx, out, capacity, newBytes.data(), newBytes.size()); };
  if (GuardBusErrors(compress)) {
    error = "a file changed size while it was read";
    return 0;
  }
  if (ZSTD_isError(made)) {
    if (ZSTD_getErrorCode(made) != ZSTD_error_dstSize_tooSmall) error = ZSTD_getErrorName(made);
    return 0;
  }
  return made;
}

std::string_view AsBytes(const MappedFile& file) {
  return {file.Data(), file.Size()};
}

// Tries every candidate set for the pair and leaves the smallest frame in best: its size, or
// 0 when none fits in capacity bytes. best and trial each hold capacity bytes at least; error
// is set only for a failure that no other set would avoid.
size_t MakeSmallest(ZSTD_CCtx* ctx, std::string_view oldBytes, std::string_view newBytes,
                    size_t capacity, std::unique_ptr<char[]>& best, std::unique_ptr<char[]>& trial,
                    std::string& error) {
  size_t bestSize = 0;
  const int windowLog = WindowLogFor(oldBytes.size(), newBytes.size());
  for (const Candidate& candidate : CandidatesFor(uint64_t{oldBytes.size()} + newBytes.size())) {
    const size_t room = bestSize > 0 ? bestSize - 1 : capacity;
    const size_t made = MakeOne(ctx, oldBytes, newBytes, candidate, windowLog, trial.get(), room, error);
    if (!error.empty()) return 0;
    if (made > 0) {
      std::swap(best, trial);
      bestSize = made;
    }
  }
  return bestSize;
}

bool RemovePatch(const std::string& target, std::string& error) {
  if (unlink(target.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the old " + target + ": " + ErrnoText();
    return false;
  }
  return true;
}

// Writes bytes to target through a temporary file beside it, durably.
bool WritePatch(const std::string& target, const char* bytes, size_t size, std::string& error) {
  std::string temp = target + ".velquin-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file next to " + target + ": " + ErrnoText();
    return false;
  }
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, std::string_view(bytes, size));
  if (!ok) error = "cannot write " + temp + ": " + ErrnoText();
  if (ok) {
    if (const FileWriteResult placed = SyncAndRename(fd, temp, target); !placed) {
      error = "cannot write " + target + ": " + std::strerror(placed.error);
      ok = false;
    }
  }
  if (close(fd) != 0 && ok) {
    error = "cannot write " + target + ": " + ErrnoText();
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

void MakePatch(PatchJob& job) {
  const size_t slash = job.newPath.rfind('/');
  const std::string target =
      job.newPath.substr(0, slash + 1) + PatchName(job.newPath.substr(slash + 1), job.from);
  Expected<MappedFile> oldFile = MappedFile::ReadWhole(job.oldPath);
  if (!oldFile) {
    job.error = oldFile.problem().what;
    return;
  }
  Expected<MappedFile> newFile = MappedFile::ReadWhole(job.newPath);
  if (!newFile) {
    job.error = newFile.problem().what;
    return;
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) {
    job.error = "cannot make a patch for " + job.newPath + ": the zstd encoder could not be made";
    return;
  }
  // Only a patch smaller than the limit is worth keeping; the buffers are never filled beyond
  // it, and pages never written are never touched.
  const size_t limit = static_cast<size_t>(job.limit);
  // A file with no compressed copy first gets a quick look: when nothing in it repeats the
  // older file or compresses, no level-19 attempt is made (nor its buffers filled).
  bool canPay = true;
  if (limit > 1 && job.limit >= job.newSize) {
    auto probe = [&] {
      canPay = PatchCanPay(AsBytes(*oldFile), AsBytes(*newFile), WindowLogFor(job.oldSize, job.newSize));
    };
    if (GuardBusErrors(probe)) {
      job.error = "cannot make a patch for " + job.newPath + ": a file changed size while it was read";
      return;
    }
  }
  std::unique_ptr<char[]> best;
  std::unique_ptr<char[]> trial;
  size_t bestSize = 0;
  if (limit > 1 && canPay) {
    best.reset(new char[limit]);
    trial.reset(new char[limit]);
    std::string why;
    bestSize = MakeSmallest(ctx.get(), AsBytes(*oldFile), AsBytes(*newFile), limit - 1, best, trial, why);
    if (!why.empty()) {
      job.error = "cannot make a patch for " + job.newPath + ": " + why;
      return;
    }
  }
  if (bestSize == 0) {
    RemovePatch(target, job.error);
    return;
  }
  if (!WritePatch(target, best.get(), bestSize, job.error)) return;
  job.kept = true;
  job.size = bestSize;
  Md5 md5;
  md5.Update(best.get(), bestSize);
  job.hash = md5.HexDigest();
  if (job.withSha256) {
    trust::Sha256 sha256;
    sha256.Update(best.get(), bestSize);
    job.sha256 = sha256.HexDigest();
    if (job.sha256.empty()) job.error = "cannot compute the SHA-256 of " + target;
  }
}

}  // namespace

Expected<std::string> MakePatchBytes(std::string_view reference, std::string_view bytes) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) return Fail("the zstd encoder could not be made");
  const size_t capacity = ZSTD_compressBound(bytes.size());
  std::unique_ptr<char[]> best(new char[capacity]);
  std::unique_ptr<char[]> trial(new char[capacity]);
  std::string why;
  const size_t made = MakeSmallest(ctx.get(), reference, bytes, capacity, best, trial, why);
  if (!why.empty()) return Fail(why);
  if (made == 0) return Fail("no frame fitted in the bound zstd gives");
  return std::string(best.get(), made);
}

namespace {

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One place build takes older files from: an older version's directory on the server or the
// --patch-from directory, its files by name.
struct PatchSource {
  std::string root;
  bool onServer = true;
  std::map<std::string, std::string> files;  // name -> path of its bytes
};

bool ReadPatchSource(const std::string& root, bool onServer, PatchSource& source, std::string& error) {
  Tree tree;
  if (!ReadTree(root, {}, tree, error)) return false;
  source.root = root;
  source.onServer = onServer;
  // What was refused there is no file an installation got; links have their target's entry,
  // and build's own outputs are no files of that release.
  const std::set<std::string> outputs = BuildOutputsIn(tree);
  for (const TreeEntry& entry : tree.entries) {
    if (entry.link.empty() && entry.size > 0 && outputs.count(entry.name) == 0) {
      source.files.emplace(entry.name, entry.source);
    }
  }
  return true;
}

// Puts a patch beside each changed file for every distinct older content of it in the sources
// (on every core) and lists it, when it is smaller than the compressed copy or, without one,
// the file; removes the patches an earlier build of the version left that are not made now.
// A patch whose name the release itself holds is not made. False with a message.
}  // namespace

std::string PatchName(const std::string& name, const std::string& from) {
  return name + "." + from + std::string(kPatchSuffix);
}

bool MakePatches(std::vector<PatchJob>& jobs) {
  // A job's size is that of both files: a patch's work grows with the reference as well.
  std::vector<uint64_t> sizes;
  for (const PatchJob& job : jobs) sizes.push_back(job.oldSize + job.newSize);
  WorkLargestFirst(sizes, [&](size_t i) { MakePatch(jobs[i]); });
  return std::none_of(jobs.begin(), jobs.end(), [](const PatchJob& job) { return !job.error.empty(); });
}

Expected<PatchTotals> MakeFilePatches(const PatchSources& where, const std::string& versionDir,
                                      std::vector<PublishedFile>& published, bool withSha256) {
  PatchTotals totals;
  std::string error;
  std::vector<PatchSource> sources;
  if (where.fromLast > 0) {
    std::vector<std::string> older;
    if (!OlderVersions(where.serverDir, where.version, older, error)) return Fail(error);
    if (older.size() > where.fromLast) older.resize(where.fromLast);
    for (const std::string& version : older) {
      sources.emplace_back();
      if (!ReadPatchSource(where.serverDir + "/" + version, true, sources.back(), error)) return Fail(error);
    }
  }
  if (where.patchFrom) {
    sources.emplace_back();
    if (!ReadPatchSource(*where.patchFrom, false, sources.back(), error)) return Fail(error);
  }
  std::set<std::string> names;
  for (const PublishedFile& file : published) names.insert(file.name);

  std::map<std::string, std::string> md5Of;  // path -> MD5, each older file read once
  std::vector<PatchJob> jobs;
  std::vector<PublishedFile*> owners;
  std::vector<bool> onServer;
  for (PublishedFile& file : published) {
    if (!file.link.empty() || file.size == 0) continue;
    std::set<std::string> froms;
    for (const PatchSource& source : sources) {
      const auto found = source.files.find(file.name);
      if (found == source.files.end()) continue;
      auto [known, added] = md5Of.emplace(found->second, std::string());
      if (added) known->second = GetFileMd5(found->second);
      const std::string& from = known->second;
      if (from.empty()) {
        error = "cannot read " + found->second;
        return Fail(error);
      }
      // The same content in several older versions makes one patch; an unchanged file none.
      if (from == file.hash || names.count(PatchName(file.name, from)) != 0) continue;
      if (!froms.insert(from).second) {
        if (source.onServer) {
          for (size_t i = 0; i < jobs.size(); ++i) {
            if (owners[i] == &file && jobs[i].from == from) onServer[i] = true;
          }
        }
        continue;
      }
      PatchJob job;
      job.newPath = versionDir + "/" + file.name;
      job.newSize = file.size;
      job.oldPath = found->second;
      std::error_code ec;
      job.oldSize = std::filesystem::file_size(found->second, ec);
      job.from = from;
      job.limit = file.zsize > 0 ? file.zsize : file.size;
      job.withSha256 = withSha256;
      jobs.push_back(std::move(job));
      owners.push_back(&file);
      onServer.push_back(source.onServer);
    }
  }

  // Patches of these names that are no longer made go, wherever they were made from.
  std::set<std::string> making;
  for (size_t i = 0; i < jobs.size(); ++i) making.insert(PatchName(owners[i]->name, jobs[i].from));
  Tree tree;
  if (!ReadTree(versionDir, {}, tree, error)) return Fail(error);
  const size_t tail = 1 + 32 + kPatchSuffix.size();
  for (const TreeEntry& entry : tree.entries) {
    if (!entry.link.empty() || entry.name.size() <= tail || names.count(entry.name) != 0 ||
        making.count(entry.name) != 0) {
      continue;
    }
    const std::string file = entry.name.substr(0, entry.name.size() - tail);
    if (names.count(file) == 0 || !IsPatchNameOf(entry.name, file)) continue;
    const std::string stale = versionDir + "/" + entry.name;
    if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the old " + stale + ": " + ErrnoText();
      return Fail(error);
    }
  }

  const bool ok = MakePatches(jobs);
  std::set<PublishedFile*> withPatches;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty()) {
      if (error.empty()) error = jobs[i].error;
      continue;
    }
    if (!jobs[i].kept) continue;
    owners[i]->patches.push_back({jobs[i].from, jobs[i].size, jobs[i].hash, jobs[i].sha256});
    withPatches.insert(owners[i]);
    ++totals.patches;
    totals.bytes += jobs[i].size;
    if (!onServer[i]) ++totals.fromOutside;
  }
  for (PublishedFile* file : withPatches) {
    std::sort(file->patches.begin(), file->patches.end(),
              [](const PatchRef& a, const PatchRef& b) { return a.from < b.from; });
  }
  totals.files = withPatches.size();
  if (!ok) return Fail(error);
  return totals;
}

bool IsPatchNameOf(const std::string& name, const std::string& file) {
  const size_t tail = 1 + 32 + kPatchSuffix.size();
  return name.size() == file.size() + tail && name.starts_with(file) && name[file.size()] == '.' &&
         name.ends_with(kPatchSuffix) && IsLowerHex(std::string_view(name).substr(file.size() + 1, 32));
}

std::set<std::string> PatchesIn(const Tree& tree) {
  std::set<std::string> files;
  for (const TreeEntry& entry : tree.entries) {
    if (entry.link.empty()) files.insert(entry.name);
  }
  const size_t tail = 1 + 32 + kPatchSuffix.size();
  std::set<std::string> patches;
  for (const TreeEntry& entry : tree.entries) {
    if (!entry.link.empty() || entry.name.size() <= tail) continue;
    const std::string file = entry.name.substr(0, entry.name.size() - tail);
    if (files.count(file) == 0 || !IsPatchNameOf(entry.name, file)) continue;
    unsigned char magic[4] = {};
    std::unique_ptr<FILE, FileClose> in(std::fopen(entry.source.c_str(), "rb"));
    if (in && std::fread(magic, 1, sizeof magic, in.get()) == sizeof magic &&
        magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD) {
      patches.insert(entry.name);
    }
  }
  return patches;
}

}  // namespace velquin::publish
