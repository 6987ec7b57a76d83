// One file of an update: its download into a temporary file beside the target, the digest of
// exactly the bytes written, and the install step that verifies it and renames it into place.
// Built on the update worker thread; from the moment its request is queued, used only by the
// transfer thread, through the request's callbacks, which hold it by shared ownership.
#pragma once

#include <sys/types.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/FileItem.h"
#include "update/DigestWorker.h"
#include "update/ErrorKind.h"

namespace velquin {

class CurlRequest;
class SessionOutcome;

class FileDownload {
 public:
  struct Target {
    std::shared_ptr<tagFileItem> entry;
    std::string localPath;  // where the file is installed
    std::string url;
    std::string expected;   // the listed MD5 in lower case; empty: not checked
    mode_t mode = 0644;     // the permissions the installed file gets
  };

  // The request that downloads and installs the target; queue it on the transfer engine.
  static std::shared_ptr<CurlRequest> Start(Target target, std::shared_ptr<DigestWorker> digester,
                                            std::shared_ptr<SessionOutcome> outcome);

  FileDownload(Target target, std::shared_ptr<DigestWorker> digester,
               std::shared_ptr<SessionOutcome> outcome);
  // A download that failed or was cut short leaves nothing behind.
  ~FileDownload();
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

 private:
  void OnProgress(int64_t total, int64_t now);
  void OnData(CurlRequest& request, const char* data, size_t bytes);
  // As soon as the transfer ends: the file is closed and installed, so a transfer that stalls
  // keeps no other file from its place. The outcome is reported with the batch (OnDone).
  void OnFinish(CURLcode result, int status);
  void OnDone();
  // Opens the temporary file at the first bytes (a batch of thousands then holds only as many
  // open files as it has transfers running).
  bool Open();
  // What a finished download came to: installed (kind None) or the error, with the code the
  // box shows and the detail for the log.
  struct Result {
    ErrorKind kind = ErrorKind::None;
    int code = 0;
    std::string detail;
  };
  // Checks and installs the finished download.
  Result Install(CURLcode result, int status);

  const Target m_target;
  const std::string m_tempPath;
  const std::shared_ptr<DigestWorker> m_digester;
  const std::shared_ptr<DigestWorker::Job> m_job;
  const std::shared_ptr<SessionOutcome> m_outcome;
  int m_fd = -1;
  bool m_created = false;
  bool m_installed = false;
  int m_openError = 0;
  bool m_writeFailed = false;
  int m_writeError = 0;
  bool m_closeFailed = false;
  Result m_result;
};

}  // namespace velquin
