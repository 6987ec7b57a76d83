// One file of an update: its download into a temporary file beside the target, the digest of
// exactly the bytes written, and the install step that verifies it and renames it into place.
// An entry with a compressed copy (UsesCompressedCopy) is fetched as name + ".zst" and
// decompressed while it arrives (CompressedBody); when anything about the copy is wrong, a
// second download fetches the plain file instead.
// It is the transfer's request itself, so that a queued download is one small object: paths,
// URL and digest are made when its transfer starts, from the entry and what the whole update
// shares. Built on the update worker thread; from the moment it is queued, used only by the
// transfer thread, through its callbacks.
#pragma once

#include <sys/types.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/FileItem.h"
#include "transfer/CurlRequest.h"
#include "update/CompressedBody.h"
#include "update/DigestWorker.h"
#include "update/ErrorKind.h"
#include "update/FileLocations.h"

namespace velquin {

class ICurlLooper;
class SessionOutcome;

class FileDownload : public CurlRequest {
 public:
  // What every download of one update shares.
  struct Shared {
    FileLocations locations;
    std::shared_ptr<DigestWorker> digester;
    std::shared_ptr<SessionOutcome> outcome;
    // Where a download whose compressed copy failed queues its plain download; it outlives
    // every session that queues on it.
    ICurlLooper* looper = nullptr;
    // An all-or-nothing update (Setting/Atomic): a verified file waits under its temporary
    // name for the commit (InstallJournal.h) instead of being renamed into place at once.
    bool atomic = false;
  };

  // The request that downloads and installs the entry's file, which gets the permissions
  // `mode`; queue it on the transfer engine. The entry's hash, in any letter case, is the
  // expected MD5; an empty one is not checked.
  static std::shared_ptr<CurlRequest> Start(std::shared_ptr<tagFileItem> entry, mode_t mode,
                                            std::shared_ptr<const Shared> shared);

  // plain: fetch the plain file even when the entry has a compressed copy.
  FileDownload(std::shared_ptr<tagFileItem> entry, mode_t mode,
               std::shared_ptr<const Shared> shared, bool plain = false);
  // A download that failed or was cut short leaves nothing behind.
  ~FileDownload() override;
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

 protected:
  std::string Url() const override;

 private:
  void OnProgress(int64_t total, int64_t now);
  // A retry starts the file over (its server would not continue it): the bytes written and
  // their digest go. A continuing retry needs nothing: its bytes are appended to the file
  // and to the running digest, so each byte of the final file is hashed exactly once.
  void Restart();
  void OnData(const char* data, size_t bytes);
  // Writes and digests bytes of the file itself (decompressed when the copy is fetched);
  // false when the transfer is to stop.
  bool Store(const char* data, size_t bytes);
  // A failed compressed copy: queues the plain download, which reports the entry's outcome
  // (in the engine's next batch).
  void FallBackToPlain();
  // As soon as the transfer ends: the file is closed and installed, so a transfer that stalls
  // keeps no other file from its place. The outcome is reported with the batch (OnDone).
  void OnFinish(CURLcode result, int status);
  void OnDone();
  // Opens the temporary file at the first bytes (a batch of thousands then holds only as many
  // open files as it has transfers running).
  bool Open();
  // Removes the temporary file of a download that did not install.
  void RemoveTemporaryFile();
  // What a finished download came to: installed (kind None) or the error, with the code the
  // box shows and the detail for the log.
  struct Result {
    ErrorKind kind = ErrorKind::None;
    int code = 0;
    std::string detail;
  };
  // Checks and installs the finished download.
  Result Install(CURLcode result, int status);
  // For an entry without a hash: why the body may not be the whole file (its end was not
  // declared, or its length differs from the declared or the listed one); empty when whole.
  std::string WhyNotWhole() const;

  const std::shared_ptr<tagFileItem> m_entry;
  const std::shared_ptr<const Shared> m_shared;
  // While the transfer runs: the digest of the bytes written (made at the first bytes, let go
  // once the file is installed or has failed).
  std::shared_ptr<DigestWorker::Job> m_job;
  const uint64_t m_listedSize;  // the manifest's size; 0 when it lists none
  uint64_t m_received = 0;      // the file's bytes so far (decompressed, from a copy)
  // While the compressed copy is fetched: its decoder and checks; null for the plain file.
  std::unique_ptr<CompressedBody> m_compressed;
  bool m_fellBack = false;  // the plain download was queued and reports the outcome
  const mode_t m_mode;          // the permissions the installed file gets
  FileDescriptor m_dir;  // the temporary file's directory, from Open until the file is installed
  int m_fd = -1;
  int m_openError = 0;
  int m_writeError = 0;
  bool m_created = false;
  bool m_installed = false;
  bool m_staged = false;  // verified, and waiting under its temporary name for the commit
  bool m_writeFailed = false;
  bool m_closeFailed = false;
  bool m_tooLong = false;  // more bytes arrived than listed: the transfer was cut
  bool m_modeWrong = false;  // the file does not have the mode the manifest lists
  int m_modeSeen = -1;       // the mode it has instead; -1 when it could not be seen
  Result m_result;
};

}  // namespace velquin
