#include "update/FileDownload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"
#include "transfer/CurlRequest.h"
#include "update/OpenFiles.h"
#include "update/SessionOutcome.h"

namespace velquin {

std::shared_ptr<CurlRequest> FileDownload::Start(Target target,
                                                 std::shared_ptr<DigestWorker> digester,
                                                 std::shared_ptr<SessionOutcome> outcome) {
  auto download =
      std::make_shared<FileDownload>(std::move(target), std::move(digester), std::move(outcome));
  auto request = CurlRequest::Create(download->m_target.url);
  // Reads of 64 KiB instead of 16: a large file then costs a quarter of the system calls and
  // hand-overs to the digest thread. Only running transfers hold a buffer.
  request->SetBufferSize(64 * 1024);
  request->SetProgressCallback(
      [download](std::shared_ptr<CurlRequest>, int64_t total, int64_t now, int64_t, int64_t) {
        download->OnProgress(total, now);
      });
  request->SetWriteCallback([download](std::shared_ptr<CurlRequest> r, char* data, uint32_t size,
                                       uint32_t count) {
    download->OnData(*r, data, static_cast<size_t>(size) * count);
  });
  request->SetFinishCallback(
      [download](CURLcode result, int status) { download->OnFinish(result, status); });
  request->SetDoneCallback(
      [download](std::shared_ptr<CurlRequest>, CURLcode, int) { download->OnDone(); });
  return request;
}

FileDownload::FileDownload(Target target, std::shared_ptr<DigestWorker> digester,
                           std::shared_ptr<SessionOutcome> outcome)
    : m_target(std::move(target)),
      m_tempPath(m_target.localPath + ".bak"),
      m_digester(std::move(digester)),
      m_job(m_digester->NewJob()),
      m_outcome(std::move(outcome)) {}

FileDownload::~FileDownload() {
  if (m_fd >= 0) close(m_fd);
  if (m_created && !m_installed) unlink(m_tempPath.c_str());
}

bool FileDownload::Open() {
  // Never follow a link that someone may have put at the temporary path, and keep the file
  // out of any program we start.
  m_fd = open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m_fd < 0) {
    m_openError = errno;
    return false;
  }
  m_created = true;
  if (fchmod(m_fd, m_target.mode) != 0) {
    m_openError = errno;
    return false;
  }
  return true;
}

void FileDownload::OnProgress(int64_t total, int64_t now) {
  if (total > 0) {
    m_target.entry->totalSize.store(static_cast<uint64_t>(total), std::memory_order_relaxed);
    m_target.entry->downloaded.store(static_cast<uint64_t>(now), std::memory_order_relaxed);
  }
}

void FileDownload::OnData(CurlRequest& request, const char* data, size_t bytes) {
  if (m_writeFailed) return;
  if (m_fd < 0 && !Open()) {
    m_writeFailed = true;
    request.Cancel();
    return;
  }
  if (!WriteAll(m_fd, std::string_view(data, bytes))) {
    // A full disk: the file can't be installed, so stop the transfer now.
    m_writeFailed = true;
    m_writeError = errno;
    request.Cancel();
    return;
  }
  // The digest covers exactly the bytes written.
  m_digester->Add(m_job, data, bytes);
}

void FileDownload::OnFinish(CURLcode result, int status) {
  // An empty body never wrote: its (empty) file is made now.
  if (result == CURLE_OK && m_fd < 0 && !m_writeFailed && !Open()) m_writeFailed = true;
  if (m_fd >= 0) {
    m_closeFailed = close(m_fd) != 0;
    if (m_closeFailed) m_writeError = errno;
    m_fd = -1;
  }
  m_digester->Finish(m_job);
  m_result = Install(result, status);
}

FileDownload::Result FileDownload::Install(CURLcode result, int status) {
  const std::string& name = m_target.entry->name;
  if (m_openError == EMFILE || m_openError == ENFILE) {
    const int limit = static_cast<int>(std::min<unsigned long>(OpenFilesLimit(), 0x7fffffffUL));
    return {ErrorKind::FileLimit, limit,
            name + ": too many open files (" + std::to_string(limit) + ")"};
  }
  // A file we could not write whole is our failure, not the network's: no status to show.
  if (m_writeFailed || (result == CURLE_OK && m_closeFailed)) {
    const int error = m_openError != 0 ? m_openError : m_writeError;
    return {ErrorKind::Download, 0,
            name + ": " + m_tempPath + " could not be written: " + std::strerror(error)};
  }
  if (result != CURLE_OK || status != 200) {
    return {ErrorKind::Download, status,
            name + ": " + m_target.url + ": " +
                (result != CURLE_OK ? std::string(curl_easy_strerror(result))
                                    : "HTTP status " + std::to_string(status))};
  }
  if (!m_target.expected.empty()) {
    const std::string digest = m_job->Wait();
    if (digest != m_target.expected) {
      return {ErrorKind::Download, 0,
              name + ": MD5 " + digest + " where the manifest lists " + m_target.expected};
    }
  }
  // One rename replaces the installed file atomically: there is never a moment without it.
  if (rename(m_tempPath.c_str(), m_target.localPath.c_str()) != 0) {
    return {ErrorKind::Download, 0,
            name + ": " + m_target.localPath + " could not be replaced: " + std::strerror(errno)};
  }
  m_installed = true;
  return {};
}

void FileDownload::OnDone() {
  if (m_result.kind != ErrorKind::None) {
    m_outcome->EntryFailed(m_result.kind, m_result.code, std::move(m_result.detail));
    return;
  }
  m_outcome->FileDone(m_target.entry, true);
}

}  // namespace velquin
