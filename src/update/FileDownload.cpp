#include "update/FileDownload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Manifest.h"
#include "core/ZstdDecoder.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/OpenFiles.h"
#include "update/PartialDownload.h"
#include "update/SessionOutcome.h"

namespace velquin {
namespace {
// A finished file at least this long is handed to the disk at once (StartWriteBack), so that
// writing it overlaps the transfers still running instead of adding to the one sync at the
// end. Below it the call costs more on the transfer thread than the little it saves.
constexpr uint64_t kWriteBackFrom = 256 * 1024;
// While a download runs, its bytes are put on the disk, and its record says so, each time this
// many more arrived: after a power cut, at most this much of a kept download comes again. (A
// killed process loses nothing: its written bytes are in the system's cache.)
constexpr uint64_t kSyncEvery = 32u << 20;
// A running download writes its record once this many bytes have arrived (Store).
constexpr uint64_t kRecordFrom = 256 * 1024;
// The rebuilt bytes of a patch or copy go to the digest in pieces of this size, as a plain
// download's arrive: one piece of the patch can rebuild hundreds of megabytes.
constexpr size_t kDigestPiece = 64 * 1024;
}  // namespace

std::shared_ptr<CurlRequest> FileDownload::Start(std::shared_ptr<tagFileItem> entry, mode_t mode,
                                                 std::shared_ptr<const Shared> shared,
                                                 const std::atomic<bool>* stop, bool kept) {
  auto download = std::make_shared<FileDownload>(std::move(entry), mode, std::move(shared));
  if (kept) download->TakeOverPartial(stop);
  return download;
}

FileDownload::FileDownload(std::shared_ptr<tagFileItem> entry, mode_t mode,
                           std::shared_ptr<const Shared> shared, Fetch fetch)
    : m_entry(std::move(entry)),
      m_shared(std::move(shared)),
      m_listedSize(m_entry->size),
      m_mode(mode) {
  // A patch or copy needs somewhere to fall back to.
  if (fetch == Fetch::Best && m_entry->patches && m_listedSize > 0 && m_shared->looper != nullptr) {
    m_isPatch = m_entry->patches->Chosen() != nullptr;
  }
  if (const FilePatch* patch = Patch()) {
    m_compressed = std::make_unique<CompressedBody>(patch->size, patch->hash, patch->sha256);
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
  if (m_created && !m_installed && !m_kept && !m_staged && m_dir.Valid()) {
    const std::string leaf = FileLocations::LeafOf(m_entry->name);
    unlinkat(m_dir.Get(), FileLocations::TempPath(leaf).c_str(), 0);
    if (m_recorded) unlinkat(m_dir.Get(), FileLocations::RecordPath(leaf).c_str(), 0);
    m_recorded = false;
  }
  m_created = false;
}

bool FileDownload::MayKeep() const {
  return !m_compressed && !m_noRecord && MayKeepPartial(*m_entry) && !Validator().empty();
}

void FileDownload::Record(bool sync) {
  if (m_fd < 0 || !m_dir.Valid() || m_noRecord) return;
  // The record never claims more than the disk holds: first the bytes, then the record.
  if (sync) {
    if (fdatasync(m_fd) != 0) {
      LogDetail(m_entry->name + ": the download's bytes could not be synced: " +
                std::strerror(errno));
      return;
    }
    m_synced = m_received;
  }
  const PartialRecord record{m_entry->name, AsciiLower(m_entry->hash), AsciiLower(m_entry->sha256),
                             m_listedSize,  Validator(),              BootId(),
                             m_synced};
  const std::string name = FileLocations::RecordPath(FileLocations::LeafOf(m_entry->name));
  if (!WritePartialRecord(m_dir.Get(), name, record)) {
    // Not kept then, and not tried again for every chunk.
    LogDetail(m_entry->name + ": " + name + " could not be written: " + std::strerror(errno));
    m_noRecord = true;
    m_recorded = false;
    return;
  }
  m_recorded = true;
}

void FileDownload::KeepPartial() {
  if (m_fd < 0 || m_writeFailed || m_tooLong || m_received == 0 || !MayKeep()) return;
  Record(true);
  m_kept = m_recorded && m_synced == m_received;
  if (m_kept) {
    LogDetail(m_entry->name + ": " + std::to_string(m_received) +
              " bytes kept for the next run to continue");
  }
}

void FileDownload::TakeOverPartial(const std::atomic<bool>* stop) {
  if (!m_shared->digester) return;
  FileLocations::Place place = m_shared->locations.Locate(m_entry->name, false);
  if (!place.dir.Valid()) return;
  const int dir = place.dir.Get();
  const std::optional<PartialRecord> kept =
      ReadPartialRecord(dir, FileLocations::RecordPath(place.leaf));
  const auto drop = [&](const std::string& why) {
    LogDetail(m_entry->name + ": the download an earlier run kept is removed: " + why);
    RemoveKeptPartial(dir, place.leaf);
  };
  if (!kept) {
    // Nothing kept; or something that is no record has the record's name: it goes, and the
    // bytes it would describe with it.
    if (errno != ENOENT) drop(std::string("its record is unusable: ") + std::strerror(errno));
    return;
  }
  if (!RecordMatches(*kept, *m_entry, m_listedSize)) return drop("the entry changed");
  FileDescriptor file = OpenFileToContinue(dir, FileLocations::TempPath(place.leaf));
  struct stat info {};
  if (!file.Valid() || fstat(file.Get(), &info) != 0) {
    return drop(std::string("its bytes cannot be read: ") + std::strerror(errno));
  }
  const uint64_t trusted = TrustedBytes(*kept, static_cast<uint64_t>(info.st_size), BootId());
  if (trusted == 0 || (m_listedSize > 0 && trusted >= m_listedSize)) {
    return drop("none of its bytes can be continued");
  }
  // After a power cut only the synced bytes are sure: the rest goes.
  if (static_cast<uint64_t>(info.st_size) > trusted &&
      ftruncate(file.Get(), static_cast<off_t>(trusted)) != 0) {
    return drop(std::string("it cannot be shortened: ") + std::strerror(errno));
  }
  // The digest covers every byte of the final file exactly once: the kept ones now, the rest
  // as they arrive (or, should the server send the whole file, only those: Restart).
  std::shared_ptr<DigestWorker::Job> job = m_shared->digester->NewJob(!m_entry->sha256.empty());
  std::vector<char> buffer(64 * 1024);
  for (uint64_t done = 0; done < trusted;) {
    // Stopped: the bytes stay for a later run.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), trusted - done));
    const ssize_t n = pread(file.Get(), buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return drop("its bytes cannot be read");
    m_shared->digester->Add(job, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  m_job = std::move(job);
  m_continueAt = trusted;
  m_received = trusted;
  m_keptDevice = info.st_dev;
  m_keptInode = info.st_ino;
  // The record is written again at the first new bytes, for this boot.
  m_synced = std::min(kept->synced, trusted);
  if (m_compressed) {
    // The kept plain bytes are continued rather than the patch or copy fetched from its start.
    m_compressed.reset();
    m_isPatch = false;
    m_entry->totalSize.store(m_listedSize, std::memory_order_relaxed);
  }
  m_entry->downloaded.store(trusted, std::memory_order_relaxed);
  ContinueFrom(trusted, kept->validator,
               m_listedSize > 0 ? static_cast<int64_t>(m_listedSize) : -1);
  LogDetail(m_entry->name + ": continuing the download an earlier run kept, from byte " +
            std::to_string(trusted));
}

std::string FileDownload::Url() const {
  if (const FilePatch* patch = Patch()) {
    return m_shared->locations.Url(m_entry->name) + "." + patch->from + std::string(kPatchSuffix);
  }
  return m_shared->locations.Url(m_entry->name) +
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
  if (m_continueAt > 0) {
    // The very file taken over before the transfer started, as long as it was then: with
    // anything else in its place the kept digest would not be of its bytes.
    FileDescriptor kept = OpenFileToContinue(dir, temp);
    struct stat info {};
    if (!kept.Valid() || fstat(kept.Get(), &info) != 0) {
      m_openError = errno;
      return false;
    }
    if (info.st_dev != m_keptDevice || info.st_ino != m_keptInode ||
        static_cast<uint64_t>(info.st_size) != m_continueAt) {
      m_openError = ESTALE;
      return false;
    }
    if (lseek(kept.Get(), 0, SEEK_END) < 0 || fchmod(kept.Get(), m_mode) != 0) {
      m_openError = errno;
      return false;
    }
    m_fd = kept.Release();
    m_created = true;
    return true;
  }
  // The download starts from its first byte, and the file is made new: bytes written through
  // a name that was already there (a link, or a second name of a file elsewhere) could land
  // anywhere. Whatever an earlier run left under the temporary name goes first. Kept out of
  // any program we start.
  // Read and write: a patch or copy is decoded into the file through a shared mapping.
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  m_fd = openat(dir, temp.c_str(), kCreate, 0644);
  if (m_fd < 0 && errno == EEXIST) {
    if (unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) {
      m_openError = errno;
      return false;
    }
    m_fd = openat(dir, temp.c_str(), kCreate, 0644);
  }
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
  m_continueAt = 0;
  m_synced = 0;
  if (m_recorded && m_dir.Valid()) {
    const std::string leaf = FileLocations::LeafOf(m_entry->name);
    unlinkat(m_dir.Get(), FileLocations::RecordPath(leaf).c_str(), 0);
  }
  m_recorded = false;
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
  // The file is rebuilt in place at its listed size: no window of it is held in memory.
  MappedFile out = MappedFile::Writable(m_fd, m_listedSize);
  if (!out.Valid()) {
    // A full disk: the file can't be installed, whatever is fetched.
    if (errno == ENOSPC || errno == EDQUOT) {
      m_writeFailed = true;
      m_writeError = errno;
    } else {
      // A file system that maps no files for writing still takes the plain file's writes.
      m_compressed->Fail(std::string("the temporary file could not be mapped: ") + std::strerror(errno));
    }
    return false;
  }
  MappedFile reference;
  if (m_isPatch) {
    // The installed file the patch was made against, reached as the download reaches its
    // temporary file: beneath the install directory, through no link, and only a regular
    // file (a FIFO put there would block the open without O_NONBLOCK).
    const std::string leaf = FileLocations::LeafOf(m_entry->name);
    const FileDescriptor file(
        openat(m_dir.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat installed {};
    if (!file.Valid() || fstat(file.Get(), &installed) != 0) {
      m_compressed->Fail(std::string("the installed file could not be read: ") + std::strerror(errno));
      return false;
    }
    if (!S_ISREG(installed.st_mode)) {
      m_compressed->Fail("the installed file is not a regular file");
      return false;
    }
    reference = MappedFile::ReadOnly(file.Get(), static_cast<size_t>(installed.st_size));
    if (!reference.Valid()) {
      m_compressed->Fail(std::string("the installed file could not be mapped: ") + std::strerror(errno));
      return false;
    }
  }
  m_compressed->Begin(std::move(out), std::move(reference),
                      m_isPatch ? ZstdBufferDecoder::kPatchMaxWindowLog
                                : ZstdDecoder::kDefaultMaxWindowLog);
  return true;
}

void FileDownload::DigestDecoded() {
  if (!m_compressed->Begun()) return;
  const uint64_t produced = m_compressed->Produced();
  if (m_compressed->digested >= produced) return;
  // The digest covers exactly the bytes rebuilt, read back from the mapped file.
  if (!m_job) m_job = m_shared->digester->NewJob(!m_entry->sha256.empty());
  while (m_compressed->digested < produced) {
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(kDigestPiece, produced - m_compressed->digested));
    const Expected<std::string_view> bytes = m_compressed->ReadOutput(m_compressed->digested, piece);
    if (!bytes) {
      m_compressed->Fail(bytes.problem().what);
      Cancel();
      return;
    }
    m_shared->digester->Add(m_job, bytes->data(), bytes->size());
    m_compressed->digested += piece;
  }
  m_received = produced;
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
  // The record is on the disk once the bytes are worth keeping, so that even a killed process,
  // which runs nothing more, leaves them to the next run. A smaller download is cheaper to
  // fetch again than to record: for thousands of small files, making and removing a record
  // each cost a third of the update's time. (One cut short with the process alive is kept
  // whatever its length: KeepPartial.)
  if (!m_recorded && m_received >= kRecordFrom && MayKeep()) Record(false);
  if (!WriteAll(m_fd, std::string_view(data, bytes))) {
    // A full disk: the file can't be installed, so stop the transfer now.
    m_writeFailed = true;
    m_writeError = errno;
    Cancel();
    return false;
  }
  if (m_recorded && m_received - m_synced >= kSyncEvery) Record(true);
  // The digest covers exactly the bytes written.
  if (!m_job) m_job = m_shared->digester->NewJob(!m_entry->sha256.empty());
  m_shared->digester->Add(m_job, data, bytes);
  return true;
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
    if (m_entry->mode != tagFileItem::kNoMode) {
      struct stat written {};
      m_modeSeen = fstat(m_fd, &written) == 0 ? static_cast<int>(written.st_mode & 07777) : -1;
      m_modeWrong = m_modeSeen != static_cast<int>(m_mode);
    }
    m_closeFailed = close(m_fd) != 0;
    if (m_closeFailed) m_writeError = errno;
    m_fd = -1;
  }
  // A body that wrote nothing has the digest of no bytes.
  if (!m_job) m_job = m_shared->digester->NewJob(!m_entry->sha256.empty());
  m_shared->digester->Finish(m_job);
  m_result = Install(result, status);
  // Whatever went wrong with a patch or a compressed copy, short of writing the file here,
  // the next way of fetching the file is taken instead.
  if (m_compressed && m_result.kind == ErrorKind::Download && !m_writeFailed && !m_closeFailed) {
    FallBack();
  }
  // A finished download holds no descriptor while it waits for the end of its batch, and a
  // failed one leaves no temporary file.
  RemoveTemporaryFile();
  m_dir = FileDescriptor();
  // The digest is known or no longer wanted: a finished download waiting for the end of its
  // batch keeps no digest state.
  m_job.reset();
}

FileDownload::Result FileDownload::Install(CURLcode result, int status) {
  const std::string& name = m_entry->name;
  const std::string localPath = m_shared->locations.LocalPath(name);
  const std::string tempPath = FileLocations::TempPath(localPath);
  // A body cut for its length ended the transfer with libcurl's write error, which is our own
  // doing: an HTTP error status (whose page was longer than the file) still says what went
  // wrong.
  if (m_tooLong && status == 200) {
    return {ErrorKind::Download, 0,
            name + ": " + Url() + ": more than the listed " + std::to_string(m_listedSize) +
                " bytes arrived; the transfer was cut"};
  }
  if (m_openError == EMFILE || m_openError == ENFILE) {
    const int limit = static_cast<int>(std::min<unsigned long>(OpenFilesLimit(), 0x7fffffffUL));
    return {ErrorKind::FileLimit, limit,
            name + ": too many open files (" + std::to_string(limit) + ")"};
  }
  // A file we could not write whole is our failure, not the network's: no status to show.
  if (m_writeFailed || (result == CURLE_OK && m_closeFailed)) {
    const int error = m_openError != 0 ? m_openError : m_writeError;
    return {ErrorKind::Download, 0,
            name + ": " + tempPath + " could not be written: " + std::strerror(error)};
  }
  // The copy was stopped for what it held: that, not the stop, is what went wrong.
  if (m_compressed && m_compressed->Bad() && status == 200) {
    return {ErrorKind::Download, 0, name + ": " + Url() + ": " + m_compressed->Problem()};
  }
  const bool failed = result != CURLE_OK && !m_tooLong;
  if (failed || status != 200) {
    return {ErrorKind::Download, status,
            name + ": " + Url() + ": " +
                (failed ? std::string(curl_easy_strerror(result))
                        : "HTTP status " + std::to_string(status))};
  }
  if (m_modeWrong) {
    char seen[80] = "its mode could not be read";
    if (m_modeSeen >= 0) {
      std::snprintf(seen, sizeof seen, "it has mode %04o where the manifest lists %04o",
                    static_cast<unsigned>(m_modeSeen), static_cast<unsigned>(m_mode));
    }
    return {ErrorKind::Download, 0, name + ": " + tempPath + ": " + seen};
  }
  if (m_compressed) {
    // The frame must end with the body, and the file it holds be the listed size: with them,
    // a copy cut short cannot pass even for an entry without a digest.
    std::string problem = m_compressed->Problem();
    if (problem.empty() && m_listedSize > 0 && m_received != m_listedSize) {
      problem = std::to_string(m_received) + " bytes decompressed where the manifest lists " +
                std::to_string(m_listedSize);
    }
    if (!problem.empty()) return {ErrorKind::Download, 0, name + ": " + Url() + ": " + problem};
  }
  if (!m_entry->hash.empty() || !m_entry->sha256.empty()) {
    const std::string digest = m_job->Wait();
    if (const std::string expected = AsciiLower(m_entry->hash);
        !expected.empty() && digest != expected) {
      return {ErrorKind::Download, 0,
              name + ": MD5 " + digest + " where the manifest lists " + expected};
    }
    // Listed by a signed manifest (which the session accepted only with every entry's
    // SHA-256): the bytes must be those the publisher signed, whatever the MD5 says.
    if (const std::string expected = AsciiLower(m_entry->sha256); !expected.empty()) {
      if (const std::string sha256 = m_job->Sha256Hex(); sha256 != expected) {
        return {ErrorKind::Download, 0,
                name + ": SHA-256 " + sha256 + " where the manifest lists " + expected};
      }
    }
  } else if (std::string incomplete = m_compressed ? std::string() : WhyNotWhole();
             !incomplete.empty()) {
    // Without a digest, only the length tells a whole file from a cut one.
    return {ErrorKind::Download, 0, name + ": " + Url() + ": " + incomplete};
  }
  // All or nothing: the verified file stays under its temporary name until every entry of
  // the update is verified; the commit moves them all (SessionOutcome::Commit).
  if (m_shared->atomic) {
    m_staged = true;
    // Whole and verified: nothing is left to continue, and the commit moves only the file.
    if (m_recorded) {
      unlinkat(m_dir.Get(), FileLocations::RecordPath(FileLocations::LeafOf(name)).c_str(), 0);
    }
    m_recorded = false;
    return {};
  }
  // One rename replaces the installed file atomically: there is never a moment without it.
  // In the directory the temporary file was made in, reached then without a link.
  const int dir = m_dir.Get();
  const std::string leaf = FileLocations::LeafOf(name);
  if (renameat(dir, FileLocations::TempPath(leaf).c_str(), dir, leaf.c_str()) != 0) {
    return {ErrorKind::Download, 0,
            name + ": " + localPath + " could not be replaced: " + std::strerror(errno)};
  }
  m_installed = true;
  if (m_recorded) unlinkat(dir, FileLocations::RecordPath(leaf).c_str(), 0);
  m_recorded = false;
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

void FileDownload::FallBack() {
  // The row counts the next download's bytes from now on (the next download reads the
  // listed size from it).
  m_entry->totalSize.store(m_listedSize, std::memory_order_relaxed);
  m_entry->downloaded.store(0, std::memory_order_relaxed);
  auto next = std::make_shared<FileDownload>(m_entry, m_mode, m_shared,
                                             m_isPatch ? Fetch::NoPatch : Fetch::Plain);
  LogDetail(std::string(m_isPatch ? "the patch is not used: "
                                           : "the compressed copy is not used: ") +
            m_result.detail + "; fetching " + next->Url());
  m_shared->looper->AddRequest(std::move(next));
  m_fellBack = true;
}

void FileDownload::OnDone() {
  // The plain download reports the entry.
  if (m_fellBack) return;
  if (m_result.kind != ErrorKind::None) {
    m_shared->outcome->EntryFailed(m_result.kind, m_result.code, std::move(m_result.detail));
    return;
  }
  if (m_staged) m_shared->outcome->Stage(m_entry->name, false);
  m_shared->outcome->FileDone(m_entry, true);
}

}  // namespace velquin
