#include "update/FileDownload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/DownloadVerdict.h"
#include "update/Installer.h"
#include "update/OpenFiles.h"
#include "update/PartialDownload.h"
#include "update/SessionOutcome.h"

namespace velquin {
namespace {
// A finished file at least this long is handed to the disk at once (StartWriteBack), so that
// writing it overlaps the transfers still running instead of adding to the one sync at the
// end. Below it the call costs more on the transfer thread than the little it saves.
constexpr uint64_t kWriteBackFrom = 256 * 1024;
}  // namespace

std::shared_ptr<CurlRequest> FileDownload::Start(std::shared_ptr<ManifestEntry> entry, mode_t mode,
                                                 std::shared_ptr<const Shared> shared,
                                                 const std::atomic<bool>* stop, bool kept) {
  auto download = std::make_shared<FileDownload>(std::move(entry), mode, std::move(shared));
  if (kept) download->TakeOverPartial(stop);
  return download;
}

FileDownload::FileDownload(std::shared_ptr<ManifestEntry> entry, mode_t mode,
                           std::shared_ptr<const Shared> shared, Fetch fetch, size_t source)
    : m_entry(std::move(entry)),
      m_shared(std::move(shared)),
      m_listedSize(m_entry->size),
      m_source(static_cast<uint8_t>(std::min<size_t>(source, 0xff))),
      m_mode(mode) {
  // A patch or copy needs somewhere to fall back to.
  if (fetch == Fetch::Best && m_entry->patches && m_listedSize > 0 && m_shared->looper != nullptr) {
    m_isPatch = m_entry->patches->Chosen() != nullptr;
  }
  if (const FilePatch* patch = Patch()) {
    // A patch's MD5 is checked only where no signed SHA-256 is (DownloadDigests).
    m_compressed = std::make_unique<CompressedBody>(
        patch->size,
        Digests() == DigestWorker::Digests::Sha256 && !patch->sha256.empty() ? std::string()
                                                                             : patch->hash,
        patch->sha256);
    // The row counts the bytes that come over the network.
    m_entry->totalSize.store(patch->size, std::memory_order_relaxed);
  } else if (fetch != Fetch::Plain && UsesCompressedCopy(*m_entry) && m_shared->looper != nullptr) {
    m_compressed = std::make_unique<CompressedBody>(m_entry->zsize, std::string(), m_entry->zsha256);
    m_entry->totalSize.store(m_entry->zsize, std::memory_order_relaxed);
  }
  // Reads of 64 KiB instead of 16: a large file then costs a quarter of the system calls and
  // hand-overs to the digest thread. Only running transfers hold a buffer.
  SetBufferSize(64 * 1024);
  // The callbacks belong to this very object, so they hold it by plain pointer: that needs
  // no allocation of its own, where a shared pointer would cost one per callback.
  SetProgressCallback([this](std::shared_ptr<CurlRequest>, int64_t total, int64_t now, int64_t,
                             int64_t) { OnProgress(total, now); });
  SetWriteCallback([this](std::shared_ptr<CurlRequest>, char* data, uint32_t size,
                          uint32_t count) { OnData(data, static_cast<size_t>(size) * count); });
  SetFinishCallback([this](CURLcode result, int status) { OnFinish(result, status); });
  EnableRetries([this] { Restart(); });
  SetDoneCallback([this](std::shared_ptr<CurlRequest>, CURLcode, int) { OnDone(); });
}

FileDownload::~FileDownload() {
  // Still open: the engine stopped while the transfer ran (the window closed).
  if (m_fd >= 0) {
    KeepPartial();
    close(m_fd);
  }
  RemoveTemporaryFile();
}

void FileDownload::RemoveTemporaryFile() {
  if (m_created && !m_installed && !m_partial.Kept() && m_dir.Valid()) {
    const std::string leaf = FileLocations::LeafOf(m_entry->name);
    unlinkat(m_dir.Get(), FileLocations::TempPath(leaf).c_str(), 0);
    m_partial.Forget(m_dir.Get(), leaf);
  }
  m_created = false;
}

bool FileDownload::MayKeep() const {
  return !m_compressed && !m_partial.Refused() && MayKeepPartial(*m_entry) &&
         !Validator().empty();
}

PartialDownload::Subject FileDownload::AsKept() const {
  return {m_fd, m_dir.Valid() ? m_dir.Get() : -1, *m_entry, m_listedSize, Validator(), m_received};
}

void FileDownload::KeepPartial() {
  if (m_fd < 0 || m_writeFailed || m_tooLong || m_received == 0 || !MayKeep()) return;
  m_partial.Keep(AsKept());
}

void FileDownload::TakeOverPartial(const std::atomic<bool>* stop) {
  if (!m_shared->digester) return;
  FileLocations::Place place = m_shared->locations.Locate(m_entry->name, false);
  if (!place.dir.Valid()) return;
  std::optional<PartialDownload::Continued> kept = m_partial.TakeOver(
      place.dir.Get(), place.leaf, *m_entry, m_listedSize, *m_shared->digester, Digests(), stop);
  if (!kept) return;
  const uint64_t trusted = kept->bytes;
  m_job = std::move(kept->job);
  m_received = trusted;
  if (m_compressed) {
    // The kept plain bytes are continued rather than the patch or copy fetched from its start.
    m_compressed.reset();
    m_isPatch = false;
    m_entry->totalSize.store(m_listedSize, std::memory_order_relaxed);
  }
  m_entry->downloaded.store(trusted, std::memory_order_relaxed);
  ContinueFrom(trusted, std::move(kept->validator),
               m_listedSize > 0 ? static_cast<int64_t>(m_listedSize) : -1);
  LogDetail(m_entry->name + ": continuing the download an earlier run kept, from byte " +
            std::to_string(trusted));
}

std::string FileDownload::Url() const {
  if (const FilePatch* patch = Patch()) {
    return m_shared->locations.Url(m_entry->name, m_source) + "." + patch->from +
           std::string(kPatchSuffix);
  }
  return m_shared->locations.Url(m_entry->name, m_source) +
         (m_compressed ? std::string(kCompressedSuffix) : std::string());
}

bool FileDownload::Open() {
  // Reached beneath the install directory: a symbolic link on the way, which could lead
  // anywhere, fails the entry instead of taking the file elsewhere.
  // The directory stays open until the file is renamed into place, so that the rename
  // needs no second walk.
  FileLocations::Place place = m_shared->locations.Locate(m_entry->name, false);
  m_dir = std::move(place.dir);
  if (!m_dir.Valid()) {
    m_openError = errno;
    return false;
  }
  const int dir = m_dir.Get();
  const std::string temp = FileLocations::TempPath(place.leaf);
  if (m_partial.ContinueAt() > 0) {
    // The very file taken over before the transfer started, as long as it was then: with
    // anything else in its place the kept digest would not be of its bytes.
    Expected<FileDescriptor> kept = m_partial.ReopenKept(dir, temp, m_mode);
    if (!kept) {
      m_openError = kept.problem().error;
      return false;
    }
    m_fd = kept->Release();
    m_created = true;
    return true;
  }
  // The download starts from its first byte, and the file is made new: bytes written through
  // a name that was already there (a link, or a second name of a file elsewhere) could land
  // anywhere. What an earlier run left under the temporary name goes first; a file of the
  // user's there stays, and the entry fails (ClearTemporaryName). Kept out of any program we
  // start.
  // Read and write: a patch or copy is decoded into the file through a shared mapping.
  m_fd = FileLocations::CreateTemporaryFile(dir, temp, FileLocations::RecordPath(place.leaf));
  if (m_fd < 0) {
    m_openError = errno;
    return false;
  }
  m_created = true;
  // A record left beside it would describe bytes that are gone; one for these bytes is written
  // with them where they may be kept (Store).
  if (!MayKeep()) unlinkat(dir, FileLocations::RecordPath(place.leaf).c_str(), 0);
  if (fchmod(m_fd, m_mode) != 0) {
    m_openError = errno;
    return false;
  }
  return true;
}

void FileDownload::Restart() {
  // Chunks of the old digest still queued are hashed for nothing and dropped with it.
  m_job.reset();
  m_received = 0;
  // Bytes kept by an earlier run are not continued, and a record of bytes that go is wrong.
  m_partial.Restart(m_dir.Valid() ? m_dir.Get() : -1, FileLocations::LeafOf(m_entry->name));
  // A patch or copy is decoded again from its first byte into the same mapped file, which
  // keeps its size: cutting a mapped file would make the writes into it fault.
  if (m_compressed) {
    m_compressed->Restart();
    return;
  }
  if (m_fd < 0) return;
  if (ftruncate(m_fd, 0) != 0 || lseek(m_fd, 0, SEEK_SET) != 0) {
    m_writeFailed = true;
    m_writeError = errno;
    Cancel();
  }
}

void FileDownload::OnProgress(int64_t total, int64_t now) {
  if (total > 0) {
    m_entry->totalSize.store(static_cast<uint64_t>(total), std::memory_order_relaxed);
    m_entry->downloaded.store(static_cast<uint64_t>(now), std::memory_order_relaxed);
  }
}

void FileDownload::OnData(const char* data, size_t bytes) {
  if (m_writeFailed || m_tooLong) return;
  if (m_compressed) {
    if ((!m_compressed->Begun() && !BeginDecoding()) || !m_compressed->Add(data, bytes)) {
      Cancel();
    }
    // What was rebuilt is digested, whether or not the body went on.
    DigestDecoded();
    return;
  }
  Store(data, bytes);
}

bool FileDownload::BeginDecoding() {
  if (m_fd < 0 && !Open()) {
    m_writeFailed = true;
    return false;
  }
  const std::string leaf = m_isPatch ? FileLocations::LeafOf(m_entry->name) : std::string();
  const Expected<void> begun =
      m_compressed->Begin(m_fd, m_listedSize, m_dir.Get(), m_isPatch ? &leaf : nullptr);
  if (begun) return true;
  // A full disk: the file can't be installed, whatever is fetched. Anything else is the
  // body's (Bad() says why), and the plain file may still do.
  if (!m_compressed->Bad()) {
    m_writeFailed = true;
    m_writeError = begun.problem().error;
  }
  return false;
}

void FileDownload::DigestDecoded() {
  if (!m_compressed->HasUndigested()) return;
  if (!m_job) m_job = m_shared->digester->NewJob(Digests());
  const Expected<uint64_t> rebuilt = m_compressed->DigestRebuilt(*m_shared->digester, m_job);
  if (!rebuilt) {
    // The file shrank under its mapping: the body has failed and says why (Install).
    Cancel();
    return;
  }
  m_received = *rebuilt;
}

bool FileDownload::Store(const char* data, size_t bytes) {
  // A server that sends more than the manifest lists could send without end: stop at once.
  m_received += bytes;
  if (m_listedSize > 0 && m_received > m_listedSize) {
    m_tooLong = true;
    Cancel();
    return false;
  }
  if (m_fd < 0 && !Open()) {
    m_writeFailed = true;
    Cancel();
    return false;
  }
  if (m_listedSize == 0 && !RoomLeftFor(bytes)) {
    m_writeFailed = true;
    m_writeError = ENOSPC;
    m_reserveReached = true;
    Cancel();
    return false;
  }
  // The record is on the disk once the bytes are worth keeping (PartialDownload::kRecordFrom).
  m_partial.BeforeWrite(AsKept(), MayKeep());
  if (!WriteAll(m_fd, std::string_view(data, bytes))) {
    // A full disk: the file can't be installed, so stop the transfer now.
    m_writeFailed = true;
    m_writeError = errno;
    Cancel();
    return false;
  }
  m_partial.AfterWrite(AsKept());
  // The digest covers exactly the bytes written.
  if (!m_job) m_job = m_shared->digester->NewJob(Digests());
  m_shared->digester->Add(m_job, data, bytes);
  return true;
}

bool FileDownload::RoomLeftFor(size_t bytes) const {
  // Asked before every write, not now and then: other downloads fill the same file system
  // meanwhile, and a call costs a microsecond where a chunk takes far longer to arrive.
  struct statvfs disk {};
  if (fstatvfs(m_fd, &disk) != 0) return true;
  const uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 4096;
  const uint64_t total = static_cast<uint64_t>(disk.f_blocks) * block;
  const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * block;
  const uint64_t reserve = FreeSpaceReserve(total);
  return available >= reserve && available - reserve >= bytes;
}

void FileDownload::OnFinish(CURLcode result, int status) {
  // An empty body never wrote: its (empty) file is made now.
  if (result == CURLE_OK && m_fd < 0 && !m_writeFailed && !Open()) m_writeFailed = true;
  // The rebuilt bytes are in the file: the mappings go before it is closed.
  if (m_compressed) m_compressed->Release();
  if (m_fd >= 0) {
    // Cut short (after its retries): the bytes stay for the next run where they may.
    if (result != CURLE_OK || status != 200) KeepPartial();
    if (result == CURLE_OK && m_received >= kWriteBackFrom) StartWriteBack(m_fd);
    // A mode the release lists is the file's exactly, whatever the umask or the file system
    // made of the fchmod: seen on the very file before it can be renamed into place.
    if (m_entry->mode != ManifestEntry::kNoMode) {
      struct stat written {};
      m_modeSeen = fstat(m_fd, &written) == 0 ? static_cast<int>(written.st_mode & 07777) : -1;
      m_modeWrong = m_modeSeen != static_cast<int>(m_mode);
    }
    m_closeFailed = close(m_fd) != 0;
    if (m_closeFailed) m_writeError = errno;
    m_fd = -1;
  }
  // A body that wrote nothing has the digest of no bytes.
  if (!m_job) m_job = m_shared->digester->NewJob(Digests());
  m_shared->digester->Finish(m_job);
  m_result = Install(result, status);
  if (m_shared->looper != nullptr) {
    if (m_keptBytesWrong) {
      // Bytes an earlier try kept did not make the listed file: they were wrong, or the
      // server changed the file under the same validator. The next run would fetch it whole
      // anyway, so this one does, once, from the same source: the next download takes
      // nothing over.
      FallBack(Fetch::Best, m_source);
    } else if (m_sourceFault && m_source + 1u < m_shared->locations.Sources()) {
      // The same form from the next mirror: its bytes are checked as strictly as the base's.
      FallBack(Form(), m_source + 1u);
    } else if (m_compressed && m_result.kind == ErrorKind::Download && !m_writeFailed &&
               !m_closeFailed) {
      // Whatever went wrong with a patch or a compressed copy, short of writing the file
      // here, the next way of fetching the file is taken instead, from the base URL first.
      FallBack(m_isPatch ? Fetch::NoPatch : Fetch::Plain, 0);
    }
  }
  // A finished download holds no descriptor, and a failed one leaves no temporary file.
  RemoveTemporaryFile();
  m_dir = FileDescriptor();
  // The digest is known or no longer wanted: a finished download keeps no digest state.
  m_job.reset();
}

FileDownload::Result FileDownload::Install(CURLcode result, int status) {
  const std::string& name = m_entry->name;
  const std::string localPath = m_shared->locations.LocalPath(name);
  const std::string tempPath = FileLocations::TempPath(localPath);
  DownloadFacts facts;
  facts.result = result;
  facts.status = status;
  facts.tooLong = m_tooLong;
  facts.outOfFiles = m_openError == EMFILE || m_openError == ENFILE;
  facts.writeFailed = m_writeFailed;
  facts.closeFailed = m_closeFailed;
  facts.modeWrong = m_modeWrong;
  facts.received = m_received;
  facts.listedSize = m_listedSize;
  facts.listedMd5 = AsciiLower(m_entry->hash);
  facts.listedSha256 = AsciiLower(m_entry->sha256);
  facts.sha256Signed = Digests() == DigestWorker::Digests::Sha256;
  std::string bodyProblem;
  if (m_compressed) {
    facts.compressed = true;
    facts.bodyBad = m_compressed->Bad();
    bodyProblem = m_compressed->Problem();
    facts.bodyProblem = !bodyProblem.empty();
  }
  const std::string incomplete = m_compressed ? std::string() : WhyNotWhole();
  facts.notWhole = !incomplete.empty();
  facts.continuedKept = m_partial.ContinueAt() > 0;
  DownloadVerdict verdict = DecideDownload(facts);
  if (verdict == DownloadVerdict::NeedsDigests) {
    // Only now that nothing else failed: the wait for the digest thread.
    facts.md5 = m_job->Wait();
    facts.sha256 = m_job->Sha256Hex();
    facts.digestsKnown = true;
    verdict = DecideDownload(facts);
  }
  const auto failed = [](int code, std::string detail) {
    return Result{ErrorKind::Download, code, std::move(detail)};
  };
  // What the source answered for: the next source may still serve the file.
  switch (verdict) {
    case DownloadVerdict::TooLong:
    case DownloadVerdict::BodyBad:
    case DownloadVerdict::RebuiltWrong:
    case DownloadVerdict::TransferFailed:
    case DownloadVerdict::Md5Mismatch:
    case DownloadVerdict::Sha256Mismatch:
    case DownloadVerdict::NotWhole:
      m_sourceFault = true;
      break;
    default:
      break;
  }
  switch (verdict) {
    case DownloadVerdict::Installable:
      break;
    case DownloadVerdict::TooLong:
      return failed(0, name + ": " + Url() + ": more than the listed " +
                           std::to_string(m_listedSize) + " bytes arrived; the transfer was cut");
    case DownloadVerdict::FileLimit: {
      const int limit = static_cast<int>(std::min<unsigned long>(OpenFilesLimit(), 0x7fffffffUL));
      return {ErrorKind::FileLimit, limit,
              name + ": too many open files (" + std::to_string(limit) + ")"};
    }
    case DownloadVerdict::WriteFailed: {
      if (m_reserveReached) {
        return {ErrorKind::DiskSpace, 0,
                name + ": " + tempPath + ": the manifest lists no size, and after " +
                    std::to_string(m_received) +
                    " bytes the file system would keep less than its reserve free"};
      }
      // No status to show: the failure is ours, not the network's.
      const int error = m_openError != 0 ? m_openError : m_writeError;
      if (m_openError == EEXIST) {
        return failed(0, name + ": " + tempPath +
                             " is in the way: the updater did not make it, so it stays; move "
                             "it elsewhere to update the file");
      }
      return failed(0, name + ": " + tempPath + " could not be written: " + std::strerror(error));
    }
    case DownloadVerdict::BodyBad:
    case DownloadVerdict::RebuiltWrong:
      return failed(0, name + ": " + Url() + ": " +
                           (!bodyProblem.empty() ? bodyProblem
                                                 : std::to_string(m_received) +
                                                       " bytes decompressed where the manifest lists " +
                                                       std::to_string(m_listedSize)));
    case DownloadVerdict::TransferFailed:
      return failed(status, name + ": " + Url() + ": " +
                                (result != CURLE_OK && !m_tooLong
                                     ? std::string(curl_easy_strerror(result))
                                     : "HTTP status " + std::to_string(status)));
    case DownloadVerdict::ModeWrong: {
      char seen[80] = "its mode could not be read";
      if (m_modeSeen >= 0) {
        std::snprintf(seen, sizeof seen, "it has mode %04o where the manifest lists %04o",
                      static_cast<unsigned>(m_modeSeen), static_cast<unsigned>(m_mode));
      }
      return failed(0, name + ": " + tempPath + ": " + seen);
    }
    case DownloadVerdict::Md5Mismatch:
      return failed(0, name + ": MD5 " + facts.md5 + " where the manifest lists " + facts.listedMd5);
    case DownloadVerdict::Sha256Mismatch:
      return failed(0, name + ": SHA-256 " + facts.sha256 + " where the manifest lists " +
                           facts.listedSha256);
    case DownloadVerdict::KeptBytesWrong:
      m_keptBytesWrong = true;
      return failed(0, name + ": the download continued from the " +
                           std::to_string(m_partial.ContinueAt()) +
                           " bytes an earlier run kept has other digests than listed (" +
                           (facts.sha256Signed ? "SHA-256 " + facts.sha256 : "MD5 " + facts.md5) +
                           ")");
    case DownloadVerdict::NotWhole:
      return failed(0, name + ": " + Url() + ": " + incomplete);
    case DownloadVerdict::NeedsDigests:
      return failed(0, name + ": its digests could not be compared");
  }
  // The installer puts it in place now (file by file), or keeps it under its temporary name
  // for the commit (all or nothing). In the directory the temporary file was made in,
  // reached then without a link.
  const int dir = m_dir.Get();
  const std::string leaf = FileLocations::LeafOf(name);
  if (Expected<void> placed = m_shared->installer->Place(dir, leaf, name, Installer::Kind::File);
      !placed) {
    return {ErrorKind::Download, 0,
            name + ": " + localPath + " could not be replaced: " + placed.problem().what};
  }
  m_installed = true;
  // Whole and verified: nothing is left to continue.
  m_partial.Forget(dir, leaf);
  return {};
}

std::string FileDownload::WhyNotWhole() const {
  const BodyEnd& end = GetBodyEnd();
  if (!end.declared) {
    return "the server did not declare where the body ends, so a cut one cannot be told apart";
  }
  if (end.length >= 0 && m_received != static_cast<uint64_t>(end.length)) {
    return std::to_string(m_received) + " bytes arrived where the server declared " +
           std::to_string(end.length);
  }
  if (m_listedSize > 0 && m_received != m_listedSize) {
    return std::to_string(m_received) + " bytes arrived where the manifest lists " +
           std::to_string(m_listedSize);
  }
  return {};
}

DigestWorker::Digests FileDownload::Digests() const {
  return DownloadDigests(!m_entry->sha256.empty(), m_shared->signedManifest);
}

FileDownload::Fetch FileDownload::Form() const {
  if (m_isPatch) return Fetch::Best;
  return m_compressed ? Fetch::NoPatch : Fetch::Plain;
}

void FileDownload::FallBack(Fetch fetch, size_t source) {
  // The row counts the next download's bytes from now on (the next download reads the
  // listed size from it).
  m_entry->totalSize.store(m_listedSize, std::memory_order_relaxed);
  m_entry->downloaded.store(0, std::memory_order_relaxed);
  auto next = std::make_shared<FileDownload>(m_entry, m_mode, m_shared, fetch, source);
  // The same form from another source (rather than the next form, or the kept bytes again).
  const bool otherSource = !m_keptBytesWrong && fetch == Form() && source != m_source;
  // With mirrors, the entry's failure names every try; without, it reads as it always has.
  if (m_shared->locations.Sources() > 1) {
    std::string tried = m_tried ? *m_tried + "; " : std::string();
    tried += Url() + ": " + m_result.detail;
    next->m_tried = std::make_unique<std::string>(std::move(tried));
  }
  // The bytes this download kept (as for the next run) are the next source's to continue;
  // taken over on this thread before the request is queued, as a run's start does.
  if (otherSource && m_partial.Kept()) next->TakeOverPartial(nullptr);
  const char* what = m_keptBytesWrong ? "the kept bytes are not used: "
                     : otherSource    ? "the source failed: "
                     : m_isPatch      ? "the patch is not used: "
                                      : "the compressed copy is not used: ";
  const uint64_t from = next->m_partial.ContinueAt();
  LogDetail(what + m_result.detail + "; fetching " + next->Url() +
            (from > 0 ? " from byte " + std::to_string(from) : std::string(" from its first byte")));
  m_shared->looper->AddRequest(std::move(next));
  m_fellBack = true;
}

void FileDownload::OnDone() {
  // The plain download reports the entry.
  if (m_fellBack) return;
  if (m_result.kind != ErrorKind::None) {
    if (m_tried) m_result.detail += "; every source failed; tried before: " + *m_tried;
    m_shared->outcome->EntryFailed(m_result.kind, m_result.code, std::move(m_result.detail));
    return;
  }
  m_shared->outcome->FileDone(m_entry, true);
}

}  // namespace velquin
