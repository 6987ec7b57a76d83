/*
 * Decides for each published file whether a zstd copy is worth keeping beside it, writes that
 * copy, and records its size and digest in the file's entry. MakeCompressedCopies turns the
 * entries into jobs, CompressAll spreads the jobs over worker threads, and CompressOne leaves its
 * outcome in its own job, from where it is copied back once all workers are done. Workers report
 * trouble through the job's error text, and the first one in job order becomes the caller's error.
 * CompressedCopiesIn goes the other way and recognises such copies in a tree already on disk.
 */
#include "publish/Compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "core/Manifest.h"
#include "core/Md5.h"
#include "publish/EveryCore.h"
#include "publish/Handles.h"
#include "publish/Probe.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "trust/Sha256.h"

namespace velquin::publish {
namespace {

constexpr size_t kBlock = 1 << 20;

// Reads errno when called, so it belongs right after the call that failed.
std::string ErrnoText() { return std::strerror(errno); }

// Compresses one job's file into a temporary file beside it and renames it into place when it
// saves enough; stops early once the copy can no longer save a tenth.
void CompressOne(CompressJob& job, int level) {
  const std::string target = job.path + std::string(kCompressedSuffix);
  // The copy must be at most nine tenths of the file.
  const uint64_t limit = job.size - (job.size + 9) / 10;
  // No frame can fit an empty file's limit of 0, so only a copy left from before has to go.
  if (job.size == 0) {
    std::string error;
    if (!RemoveCompressedCopy(job.path, error)) job.error = error;
    return;
  }
  // Random or already compressed bytes get no copy, and no minutes of level 19 spent on
  // finding that out.
  if (!CopyCanPay(job.path, job.size, level)) {
    std::string error;
    if (!RemoveCompressedCopy(job.path, error)) job.error = error;
    return;
  }
  std::unique_ptr<FILE, FileClose> in(std::fopen(job.path.c_str(), "rb"));
  if (!in) {
    job.error = "cannot read " + job.path + ": " + ErrnoText();
    return;
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) {
    job.error = "cannot compress " + job.path + ": the zstd encoder could not be made";
    return;
  }
  // The frame carries the file's size and a checksum of its content, so `zstd -d` and `zstd -l`
  // see the same as the updater, and a decoder catches a damaged copy by itself.
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1},
        std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    if (const size_t set = ZSTD_CCtx_setParameter(ctx.get(), parameter, value); ZSTD_isError(set)) {
      job.error = "cannot compress " + job.path + ": " + ZSTD_getErrorName(set);
      return;
    }
  }
  // A large file is cut into jobs that libzstd's own workers compress at once, so one large
  // file keeps every core busy; the frame is one frame as before, its window that of the level.
  SetZstdWorkers(ctx.get(), job.size);
  // The encoder needs the total up front to put it in the frame header, and it fails the frame
  // when the bytes fed to it do not add up to this number.
  if (const size_t set = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), job.size); ZSTD_isError(set)) {
    job.error = "cannot compress " + job.path + ": " + ZSTD_getErrorName(set);
    return;
  }
  // mkostemp fills in the X's in place, so temp holds the real name afterwards. Being in the
  // target's directory keeps the later rename within one file system.
  std::string temp = target + ".velquin-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    job.error = "cannot create a file next to " + target + ": " + ErrnoText();
    return;
  }
  // Digests the compressed bytes, not the file's own, and only for jobs that ask for it.
  std::optional<trust::Sha256> sha256;
  if (job.withSha256) sha256.emplace();
  std::vector<char> input(kBlock);
  std::vector<char> output(ZSTD_CStreamOutSize());
  uint64_t written = 0;
  // mkostemp creates the file readable by its owner alone; the finished copy has to be readable by
  // others too.
  bool ok = fchmod(fd, 0644) == 0;
  if (!ok) job.error = "cannot write " + temp + ": " + ErrnoText();
  bool worth = true;
  bool ended = false;
  while (ok && worth && !ended) {
    const size_t n = std::fread(input.data(), 1, input.size(), in.get());
    if (n == 0 && std::ferror(in.get())) {
      job.error = "cannot read " + job.path + ": " + ErrnoText();
      ok = false;
      break;
    }
    // A short read marks the end of the file. A file of exactly 2 MiB gives two full blocks with
    // ZSTD_e_continue, then a read of 0 bytes whose empty input still closes the frame.
    const ZSTD_EndDirective mode = n < input.size() ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer source{input.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer sink{output.data(), output.size(), 0};
      const size_t left = ZSTD_compressStream2(ctx.get(), &sink, &source, mode);
      if (ZSTD_isError(left)) {
        // A file that changed size while it was read breaks the pledged size.
        job.error = "cannot compress " + job.path + ": " + ZSTD_getErrorName(left);
        ok = false;
        break;
      }
      written += sink.pos;
      // Checked before the write, so output past the limit never reaches the disk. For 101 bytes
      // the tenth is rounded up to 11 and the limit is 90: a copy of 90 bytes is kept, one of 91
      // is given up.
      if (written > limit) {
        worth = false;
        break;
      }
      if (sha256) sha256->Update(output.data(), sink.pos);
      if (!WriteAll(fd, std::string_view(output.data(), sink.pos))) {
        job.error = "cannot write " + temp + ": " + ErrnoText();
        ok = false;
        break;
      }
      // A middle block is done once its input is consumed, even if the encoder still holds output
      // back. The last one must loop until left is 0, or the frame would lack its tail.
      if (mode == ZSTD_e_end ? left == 0 : source.pos == source.size) {
        ended = mode == ZSTD_e_end;
        break;
      }
    }
  }
  if (ok && worth) {
    if (const FileWriteResult placed = SyncAndRename(fd, temp, target); !placed) {
      job.error = "cannot write " + target + ": " + std::strerror(placed.error);
      ok = false;
    }
  }
  if (close(fd) != 0 && ok && worth) {
    job.error = "cannot write " + target + ": " + ErrnoText();
    ok = false;
  }
  if (!ok || !worth) unlink(temp.c_str());
  if (!ok) return;
  // The file did not shrink enough, which is no error, but a copy from an earlier build may no
  // longer match the file and must not stay beside it.
  if (!worth) {
    std::string error;
    if (!RemoveCompressedCopy(job.path, error)) job.error = error;
    return;
  }
  job.kept = true;
  job.zsize = written;
  // An empty digest means hashing failed. kept is already true by then, so readers of a job must
  // look at error first, as MakeCompressedCopies does.
  if (sha256) {
    job.zsha256 = sha256->HexDigest();
    if (job.zsha256.empty()) job.error = "cannot compute the SHA-256 of " + target;
  }
}

}  // namespace

// An explicit level wins for every size. With kLevelBySize, a file of 67108864 bytes (64 MiB) gets
// level 12 and one a byte smaller gets 19.
int CopyLevelFor(int level, uint64_t size) {
  if (level != kLevelBySize) return level;
  return size >= kLargeCopyFrom ? kLargeCopyLevel : kDefaultLevel;
}

bool CompressAll(std::vector<CompressJob>& jobs, int level) {
  std::vector<uint64_t> sizes;
  for (const CompressJob& job : jobs) sizes.push_back(job.size);
  // Each worker writes only to the job of its own index and the vector is not resized meanwhile,
  // so the jobs need no lock. One failed job does not stop the others.
  WorkLargestFirst(sizes, [&](size_t i) { CompressOne(jobs[i], CopyLevelFor(level, jobs[i].size)); });
  return std::none_of(jobs.begin(), jobs.end(), [](const CompressJob& job) { return !job.error.empty(); });
}

bool RemoveCompressedCopy(const std::string& path, std::string& error) {
  const std::string target = path + std::string(kCompressedSuffix);
  // A copy that was not there counts as removed, so callers need not check first.
  if (unlink(target.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the old " + target + ": " + ErrnoText();
    return false;
  }
  return true;
}

Expected<CompressionTotals> MakeCompressedCopies(const std::string& versionDir,
                                                 std::vector<PublishedFile>& published, bool compress,
                                                 int level, bool withSha256) {
  CompressionTotals totals;
  std::string error;
  std::set<std::string> names;
  for (const PublishedFile& file : published) names.insert(file.name);
  auto nameTaken = [&](const std::string& name) {
    const auto it = names.lower_bound(name);
    return it != names.end() && (*it == name || it->starts_with(name + "/"));
  };
  std::vector<CompressJob> jobs;
  std::vector<PublishedFile*> owners;
  for (PublishedFile& file : published) {
    // This skip has to stand before the removal below: a release that itself holds both a and
    // a.zst would otherwise lose its own a.zst when compress is off.
    if (!file.link.empty() || nameTaken(file.name + std::string(kCompressedSuffix))) continue;
    const std::string path = versionDir + "/" + file.name;
    if (!compress) {
      if (!RemoveCompressedCopy(path, error)) return Fail(error);
      continue;
    }
    CompressJob job;
    job.path = path;
    job.size = file.size;
    job.withSha256 = withSha256;
    jobs.push_back(std::move(job));
    // Runs parallel to jobs, so owners[i] is the entry of jobs[i]. The pointers reach into
    // published, which must not grow or shrink until the results are copied back.
    owners.push_back(&file);
  }
  const bool ok = CompressAll(jobs, level);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty()) {
      if (error.empty()) error = jobs[i].error;
      continue;
    }
    // Without a kept copy the entry's zsize and zsha256 stay as the caller set them, and the
    // totals leave the file out.
    if (!jobs[i].kept) continue;
    owners[i]->zsize = jobs[i].zsize;
    owners[i]->zsha256 = jobs[i].zsha256;
    ++totals.files;
    totals.bytes += jobs[i].size;
    totals.zbytes += jobs[i].zsize;
  }
  // Entries of the jobs that succeeded are already filled in at this point; only the totals are
  // dropped.
  if (!ok) return Fail(error);
  return totals;
}

std::set<std::string> CompressedCopiesIn(const Tree& tree) {
  std::set<std::string> files;
  // Collected in a pass of its own, so that the test below does not depend on whether X or X.zst
  // comes first in the tree.
  for (const TreeEntry& entry : tree.entries) {
    if (entry.link.empty()) files.insert(entry.name);
  }
  std::set<std::string> copies;
  const std::string suffix(kCompressedSuffix);
  for (const TreeEntry& entry : tree.entries) {
    // The length test rules out a file named just .zst, which has no name left in front of the
    // suffix.
    if (!entry.link.empty() || entry.name.size() <= suffix.size() ||
        !entry.name.ends_with(suffix) ||
        files.count(entry.name.substr(0, entry.name.size() - suffix.size())) == 0) {
      continue;
    }
    unsigned char magic[4] = {};
    // A file that cannot be opened or has fewer than four bytes is not taken for a copy, so it
    // stays in the listing as an ordinary file.
    std::unique_ptr<FILE, FileClose> in(std::fopen(entry.source.c_str(), "rb"));
    if (in && std::fread(magic, 1, sizeof magic, in.get()) == sizeof magic &&
        magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD) {
      copies.insert(entry.name);
    }
  }
  return copies;
}

}  // namespace velquin::publish
