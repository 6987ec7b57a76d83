// One file of an update: its download into a temporary file beside the target, the digest of
// exactly the bytes written, and the install step that verifies it and renames it into place.
// An entry with a compressed copy (UsesCompressedCopy) is fetched as name + ".zst", and an
// entry whose installed file has a patch (the one the worker chose, ChoosePatch) as
// name + "." + from + ".zpatch"; either is decompressed while it arrives (CompressedBody)
// straight into the temporary file, mapped at the listed size, a patch against the installed
// file, mapped read-only. When anything about the patch is wrong, a second download fetches the
// compressed copy (or, without one, the plain file); when anything about the copy is wrong, the
// plain file.
// Each of them comes from the base URL first and, when its source fails it (its retries there
// used up, or bytes other than listed: a digest, the size or the body's own checks), from each
// mirror of a signed manifest in turn (FileLocations::Url's sources); every form is tried from
// every source before the next form, so that a base that is down costs its retries once for
// the form that the first mirror then serves. A plain download cut short on one source keeps
// its bytes exactly as for the next run, and the next source's download takes them over and
// asks for the rest with the same validator (If-Range): a mirror with the same file continues
// them, any other answer starts the file over. Only when every source failed the last form
// does the entry fail; the detail then names every source tried.
// A plain download that ends without being installed keeps its bytes for the next run
// (PartialDownload.h); a download whose entry has such bytes continues them (TakeOverPartial),
// and when the file they began does not have the listed digests, fetches it once more from
// its first byte.
// It is the transfer's request itself, so that a queued download is one small object: paths,
// URL and digest are made when its transfer starts, from the entry and what the whole update
// shares. Built on the update worker thread; from the moment it is queued, used only by the
// transfer thread, through its callbacks.
#pragma once

#include <sys/types.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ManifestEntry.h"
#include "transfer/CurlRequest.h"
#include "update/CompressedBody.h"
#include "update/DigestWorker.h"
#include "update/ErrorKind.h"
#include "update/FileLocations.h"
#include "update/PartialDownload.h"

namespace velquin {

// The free space a download of no listed size never takes: 5 % of the file system, at most
// 1 GiB. A download whose size is listed was measured against the free space before it began
// (UpdateWorker::DownloadsFit); one without could go on as long as the server sends.
inline constexpr uint64_t kMaxFreeSpaceReserve = uint64_t{1} << 30;
inline constexpr uint64_t FreeSpaceReserve(uint64_t fileSystemBytes) {
  return std::min(kMaxFreeSpaceReserve, fileSystemBytes / 20);
}

class ICurlLooper;
class Installer;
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
    // Places each verified file, by the update's strategy (Installer.h).
    std::shared_ptr<Installer> installer;
    // The manifest's signature was verified: a SHA-256 it lists is the publisher's, and with
    // the size the one check of the bytes (DownloadDigests).
    bool signedManifest = false;
  };

  // The request that downloads and installs the entry's file, which gets the permissions
  // `mode`; queue it on the transfer engine. The entry's hash, in any letter case, is the
  // expected MD5; an empty one is not checked. Under a verified signature
  // (Shared::signedManifest) a listed SHA-256 and the size are the check instead, and the MD5
  // of the bytes is not computed (DownloadDigests). On the thread that builds the downloads
  // (before the request is queued): the partial download an earlier run kept for the entry is
  // taken over or removed (TakeOverPartial) when `kept` says the worker saw its record;
  // `stop` set meanwhile leaves it for a later run.
  static std::shared_ptr<CurlRequest> Start(std::shared_ptr<ManifestEntry> entry, mode_t mode,
                                            std::shared_ptr<const Shared> shared,
                                            const std::atomic<bool>* stop = nullptr,
                                            bool kept = true);

  // What is fetched: Best, the chosen patch, else the compressed copy, else the plain file;
  // NoPatch, the copy, else the plain file (after a failed patch); Plain, the plain file.
  enum class Fetch : char { Best, NoPatch, Plain };
  // `source`: where it is fetched from (FileLocations::Url), 0 the base URL.
  FileDownload(std::shared_ptr<ManifestEntry> entry, mode_t mode,
               std::shared_ptr<const Shared> shared, Fetch fetch = Fetch::Best,
               size_t source = 0);
  // A download that failed leaves nothing behind; one cut short (the engine stopped while it
  // ran) keeps its bytes for the next run where it may (KeepPartial).
  ~FileDownload() override;
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

 protected:
  std::string Url() const override;

 private:
  // Before the request is queued: the bytes an earlier run kept for the entry are continued
  // (PartialDownload::TakeOver): hashed into the download's digest, and the transfer asks only
  // for the rest (CurlRequest::ContinueFrom). An entry with a compressed copy or patch
  // continues its kept plain bytes instead of fetching the copy or patch.
  void TakeOverPartial(const std::atomic<bool>* stop);
  // Whether this download's bytes may be kept for a later run: a plain download of an entry
  // with a digest, answered with a validator.
  bool MayKeep() const;
  // The download as its record describes it, as it stands.
  PartialDownload::Subject AsKept() const;
  // For a download that ends without being installed: keeps its bytes for the next run when it
  // may (its file is still open, and nothing but the network cut it).
  void KeepPartial();
  void OnProgress(int64_t total, int64_t now);
  // A retry starts the file over (its server would not continue it): the bytes written and
  // their digest go. A continuing retry needs nothing: its bytes are appended to the file
  // and to the running digest, so each byte of the final file is hashed exactly once.
  void Restart();
  void OnData(const char* data, size_t bytes);
  // Writes and digests bytes of the file itself (decompressed when the copy is fetched);
  // false when the transfer is to stop.
  bool Store(const char* data, size_t bytes);
  // For a body the manifest lists no size for, whose end nobody can foresee: true when
  // writing `bytes` more still leaves the file system of the temporary file its reserve
  // (FreeSpaceReserve) free. A file system whose room cannot be read does not stop it; a
  // full one still fails the write.
  bool RoomLeftFor(size_t bytes) const;
  // A failed patch or compressed copy, or kept bytes that did not make the file: queues the
  // next download, `fetch` (the copy, or the plain file; after kept bytes, the best way from
  // the first byte), which reports the entry's outcome; it starts as soon as the engine has
  // room, whatever the other transfers do.
  // `source`: where the next download fetches from. A plain download whose bytes were kept
  // has the next one take them over (TakeOverPartial), so that it continues them where its
  // source answers for the same validator.
  void FallBack(Fetch fetch, size_t source);
  // The form this download fetches, for the same form from the next source.
  Fetch Form() const;
  // The digests its bytes are verified by, and so computed (DownloadDigests).
  DigestWorker::Digests Digests() const;
  // At the first bytes of a patch or copy: the temporary file made, and the body's decoding
  // begun into it (CompressedBody::Begin); false when the transfer is to stop (the write
  // failed, or the body can't be used and says why).
  bool BeginDecoding();
  // Hands the bytes rebuilt since the last call to the digest, read from the mapped file.
  void DigestDecoded();
  // The patch fetched, or null when the body is not a patch.
  const FilePatch* Patch() const { return m_isPatch ? m_entry->patches->Chosen() : nullptr; }
  // As soon as the transfer ends: the file is closed and installed, so a transfer that stalls
  // keeps no other file from its place. The outcome is reported right after (OnDone).
  void OnFinish(CURLcode result, int status);
  void OnDone();
  // Opens the temporary file at the first bytes (an update of thousands of files then holds
  // only as many open files as it has transfers running).
  bool Open();
  // Removes the temporary file (and its record) of a download that did not install and is not
  // kept.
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

  const std::shared_ptr<ManifestEntry> m_entry;
  const std::shared_ptr<const Shared> m_shared;
  // While the transfer runs: the digest of the bytes written (made at the first bytes, let go
  // once the file is installed or has failed).
  std::shared_ptr<DigestWorker::Job> m_job;
  const uint64_t m_listedSize;  // the manifest's size; 0 when it lists none
  uint64_t m_received = 0;      // the file's bytes so far (decompressed, from a copy)
  // While a patch or the compressed copy is fetched: its decoder and checks; null for the
  // plain file.
  std::unique_ptr<CompressedBody> m_compressed;
  bool m_fellBack = false;  // the next download was queued and reports the outcome
  // The file, continued from bytes an earlier run kept, has other digests than listed: it
  // is fetched again from its first byte.
  bool m_keptBytesWrong = false;
  // The body is the entry's chosen patch (a flag beside the others rather than a pointer: a
  // queued download of a large update is one of a hundred thousand).
  bool m_isPatch = false;
  // The failure is its source's (the transfer, or bytes other than listed): the next source
  // may serve the file.
  bool m_sourceFault = false;
  uint8_t m_source = 0;  // FileLocations::Url's source: 0 the base URL, then each mirror
  // With mirrors, after a download of the entry failed: what each earlier try failed with
  // (its URL and why), for the detail of the entry's failure. Null otherwise.
  std::unique_ptr<std::string> m_tried;
  const mode_t m_mode;          // the permissions the installed file gets
  FileDescriptor m_dir;  // the temporary file's directory, from Open until the file is installed
  int m_fd = -1;
  int m_openError = 0;
  int m_writeError = 0;
  bool m_created = false;
  bool m_installed = false;  // the installer took the temporary file over
  bool m_writeFailed = false;
  bool m_closeFailed = false;
  bool m_tooLong = false;  // more bytes arrived than listed: the transfer was cut
  // A body of no listed size would have taken the file system below its reserve
  // (RoomLeftFor): the transfer was cut, and the free-space box says so.
  bool m_reserveReached = false;
  bool m_modeWrong = false;  // the file does not have the mode the manifest lists
  int m_modeSeen = -1;       // the mode it has instead; -1 when it could not be seen
  Result m_result;
  // Kept across runs: the record, the bytes continued, whether they stay.
  PartialDownload m_partial;
};

}  // namespace velquin
