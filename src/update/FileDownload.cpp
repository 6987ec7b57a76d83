#include "update/FileDownload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Manifest.h"
#include "platform/DurableFile.h"
#include "platform/FileSystem.h"
#include "platform/LogFile.h"
#include "platform/Text.h"
#include "transfer/CurlLooper.h"
#include "update/OpenFiles.h"
#include "update/SessionOutcome.h"

namespace velquin {
namespace {
// A finished file at least this long is handed to the disk at once (StartWriteBack), so that
// writing it overlaps the transfers still running instead of adding to the one sync at the
// end. Below it the call costs more on the transfer thread than the little it saves.
constexpr uint64_t kWriteBackFrom = 256 * 1024;
}  // namespace

std::shared_ptr<CurlRequest> FileDownload::Start(std::shared_ptr<tagFileItem> entry, mode_t mode,
                                                 std::shared_ptr<const Shared> shared) {
  return std::make_shared<FileDownload>(std::move(entry), mode, std::move(shared));
}

FileDownload::FileDownload(std::shared_ptr<tagFileItem> entry, mode_t mode,
                           std::shared_ptr<const Shared> shared, bool plain)
    : m_entry(std::move(entry)),
      m_shared(std::move(shared)),
      // The counter holds the manifest's size until the transfer reports the server's.
      m_listedSize(m_entry->totalSize.load(std::memory_order_relaxed)),
      m_mode(mode) {
  if (!plain && UsesCompressedCopy(*m_entry) && m_shared->looper != nullptr) {
    m_compressed = std::make_unique<CompressedBody>(m_entry->zsize, m_entry->zsha256);
    // The row counts the bytes that come over the network.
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
  if (m_fd >= 0) close(m_fd);
  RemoveTemporaryFile();
}

void FileDownload::RemoveTemporaryFile() {
  if (m_created && !m_installed && !m_staged && m_dir.Valid()) {
    const std::string leaf = FileLocations::LeafOf(m_entry->name);
    unlinkat(m_dir.Get(), FileLocations::TempPath(leaf).c_str(), 0);
  }
  m_created = false;
}

std::string FileDownload::Url() const {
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
  // The download starts from its first byte, and the file is made new: bytes written through
  // a name that was already there (a link, or a second name of a file elsewhere) could land
  // anywhere. Whatever an earlier run left under the temporary name goes first. Kept out of
  // any program we start.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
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
    if (!m_compressed->Add(data, bytes, [this](const char* out, size_t size) { return Store(out, size); })) {
      Cancel();
    }
    return;
  }
  Store(data, bytes);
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
  if (!WriteAll(m_fd, std::string_view(data, bytes))) {
    // A full disk: the file can't be installed, so stop the transfer now.
    m_writeFailed = true;
    m_writeError = errno;
    Cancel();
    return false;
  }
  // The digest covers exactly the bytes written.
  if (!m_job) m_job = m_shared->digester->NewJob(!m_entry->sha256.empty());
  m_shared->digester->Add(m_job, data, bytes);
  return true;
}

void FileDownload::OnFinish(CURLcode result, int status) {
  // An empty body never wrote: its (empty) file is made now.
  if (result == CURLE_OK && m_fd < 0 && !m_writeFailed && !Open()) m_writeFailed = true;
  if (m_fd >= 0) {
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
  // Whatever went wrong with a compressed copy, short of writing the file here, the plain
  // file is fetched instead.
  if (m_compressed && m_result.kind == ErrorKind::Download && !m_writeFailed && !m_closeFailed) {
    FallBackToPlain();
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

void FileDownload::FallBackToPlain() {
  LogDetail("the compressed copy is not used: " + m_result.detail + "; fetching " +
            m_shared->locations.Url(m_entry->name));
  // The row counts the plain file's bytes from now on.
  m_entry->totalSize.store(m_listedSize, std::memory_order_relaxed);
  m_entry->downloaded.store(0, std::memory_order_relaxed);
  m_shared->looper->AddRequest(std::make_shared<FileDownload>(m_entry, m_mode, m_shared, true));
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
