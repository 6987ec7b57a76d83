// A plain download kept across runs: when a run ends without the file installed (the window
// closed, the transfer failed after its retries, the process killed or the power cut), its
// temporary file (name + ".bak") stays beside the target with a small record beside it (name +
// ".bak.resume", FileLocations::RecordPath) that says what the bytes are: the entry they belong
// to (its name, listed MD5, SHA-256 and size), the server's validator (strong ETag or
// Last-Modified) they were answered with, the boot they were written in and how many of them
// are known to be on the disk (synced). The next run that downloads the same entry continues
// the bytes it can trust (FileDownload::TakeOverPartial); any other run removes what it finds
// for its entries, and an update removes the kept downloads of files no entry writes any more
// (RemoveUnclaimedPartials). Everything is reached beneath the install directory without
// following a link.
// Plain functions over a directory descriptor: any thread. PartialDownload, the kept-download
// state of one download: the thread of that download (the worker's while it is built, then
// the transfer thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ManifestEntry.h"
#include "platform/BeneathDirectory.h"
#include "platform/Expected.h"
#include "update/DigestWorker.h"
#include "update/FileLocations.h"

namespace velquin {

struct PartialRecord {
  std::string name;       // the entry's name as listed
  std::string md5;        // listed, lower case; empty when none
  std::string sha256;     // listed, lower case; empty when none
  uint64_t size = 0;      // listed; 0 when none
  std::string validator;  // the ETag (with its quotes) or the Last-Modified date
  std::string boot;       // BootId() when the bytes were written; empty when unknown
  uint64_t synced = 0;    // the partial's first bytes known to be on the disk (fdatasync)
};

// A record holds a few short lines; anything longer is not one.
constexpr size_t kMostRecordBytes = 8192;

// Only a plain download of an entry with a listed digest is kept: its bytes can then be
// proven whole at the end whatever happened between two runs. (A compressed copy or a patch
// is decoded as it arrives, and a decoder's state cannot be kept.)
bool MayKeepPartial(const ManifestEntry& entry);

// The record as text; empty when a field holds a line break or a NUL and so cannot be
// written.
std::string FormatPartialRecord(const PartialRecord& record);
// The record the text holds; nullopt for anything else (any other first line, a missing,
// repeated or unknown field, a number that is not one).
std::optional<PartialRecord> ParsePartialRecord(std::string_view text);
// True when the record describes a partial download of this very entry, listed with
// `listedSize` (0: none).
bool RecordMatches(const PartialRecord& record, const ManifestEntry& entry, uint64_t listedSize);
// How many of the partial's `fileBytes` can be trusted: all of them when they were written in
// this boot (a killed process leaves its written bytes in the system's cache), only the synced
// ones after a restart (a power cut may have lost or garbled the rest).
uint64_t TrustedBytes(const PartialRecord& record, uint64_t fileBytes, const std::string& bootId);

// Replaces the record `name` in `dir`: what had the name goes first (a link or a second name
// of another file there is never written through), then a new file gets the text. False,
// with errno set, when it could not be written (what was written is removed).
bool WritePartialRecord(int dir, const std::string& name, const PartialRecord& record);
// The record `name` in `dir`. nullopt with errno ENOENT when there is none; with another
// errno (ELOOP for a link, EINVAL for what is not a regular file or not a record, EFBIG for
// a file too long to be one) when something else has the name.
std::optional<PartialRecord> ReadPartialRecord(int dir, const std::string& name);
// Removes the kept partial download of the file `leaf` in `dir` and its record, when a record
// (or something in its place) is there: a file that merely has the temporary name, without a
// record, may be someone's own and is left alone. Never follows a link (a link is removed
// itself); a directory in the record's place is left. True when a record was removed.
bool RemoveKeptPartial(int dir, const std::string& leaf);
// How many bytes of the file `leaf` in `dir` an earlier run kept that the next download would
// continue from, as a check sees them: a record of this entry and the bytes it trusts (as the
// take-over would, before it reads them for their digest); 0 when nothing is kept or usable.
// Reads only, never changes or removes anything.
uint64_t KeptBytesToContinue(int dir, const std::string& leaf, const ManifestEntry& entry,
                             uint64_t listedSize);

// Removes the kept downloads below the install directory of `locations` whose file no entry
// of this update writes (`claimed(localPath)` false): the release dropped the name, or lists
// it in Removed, and nothing else would ever look for them. Only a file that is a record
// (ParsePartialRecord) and names the very file beside which it lies is taken for one; the
// walk never follows a link. The one walk of the whole installation the updater makes, on
// the update worker's thread before its downloads; `stop` ends it early. Returns how many
// went.
size_t RemoveUnclaimedPartials(const FileLocations& locations,
                               const std::function<bool(const std::string&)>& claimed,
                               const std::atomic<bool>& stop);

// One plain download's side of keeping its bytes across runs (FileDownload's member): whether
// a record describes its temporary file and how much of it the record says is on the disk,
// the bytes an earlier run kept that it continues (and which file held them), and whether its
// bytes stay for the next run.
class PartialDownload {
 public:
  // The download as a record describes it, as it stands: its open temporary file and that
  // file's directory, its entry and listed size, the validator of its answer and the bytes
  // written so far.
  struct Subject {
    int fd;
    int dir;
    const ManifestEntry& entry;
    uint64_t listedSize;
    const std::string& validator;
    uint64_t received;
  };

  // Before the request is queued: when the record beside the entry's temporary file (`leaf`
  // in `dir`) says it holds the first bytes of this very entry, the bytes that can be trusted
  // are hashed into a new job of `digester` computing `digests`, those the download is
  // verified by (each byte of the final file exactly once), and continued. A record that does not match, or bytes that cannot be trusted, are removed
  // (logged); `stop` set meanwhile leaves them for a later run. nullopt when nothing is
  // continued.
  struct Continued {
    uint64_t bytes = 0;
    std::shared_ptr<DigestWorker::Job> job;
    std::string validator;  // the one the kept bytes were answered with
  };
  std::optional<Continued> TakeOver(int dir, const std::string& leaf, const ManifestEntry& entry,
                                    uint64_t listedSize, DigestWorker& digester,
                                    DigestWorker::Digests digests,
                                    const std::atomic<bool>* stop);
  // Where the bytes taken over end while the download continues them; 0 otherwise.
  uint64_t ContinueAt() const { return m_continueAt; }
  // At the first bytes of a continued download: the very file taken over, as long as it was
  // then, ready to append to and with `mode`; otherwise the problem, with the error ESTALE
  // when another file has its name now (a kept digest would not be of its bytes).
  Expected<FileDescriptor> ReopenKept(int dir, const std::string& temp, mode_t mode) const;
  // The file starts over from its first byte: nothing is continued, and a record of bytes
  // that go is removed (`dir` -1: no directory is open yet).
  void Restart(int dir, const std::string& leaf);
  // Before bytes are written (`received` counts them): once they are worth keeping, the
  // record is on the disk, so that even a killed process leaves them to the next run.
  void BeforeWrite(const Subject& download, bool mayKeep);
  // After they are written: every kSyncEvery more bytes are put on the disk, and the record
  // says so.
  void AfterWrite(const Subject& download);
  // A download that ends without being installed (and may keep its bytes): they stay for the
  // next run when all of them are on the disk and recorded. True when kept.
  bool Keep(const Subject& download);
  // The temporary file is installed, staged or removed: its record goes (`dir` -1: none).
  void Forget(int dir, const std::string& leaf);
  // The bytes stay for the next run.
  bool Kept() const { return m_kept; }
  // A record could not be written: this download keeps nothing.
  bool Refused() const { return m_noRecord; }

  // While a download runs, its bytes are put on the disk, and its record says so, each time
  // this many more arrived: after a power cut, at most this much of a kept download comes
  // again. (A killed process loses nothing: its written bytes are in the system's cache.)
  static constexpr uint64_t kSyncEvery = 32u << 20;
  // A running download writes its record once this many bytes have arrived. A smaller
  // download is cheaper to fetch again than to record: for thousands of small files, making
  // and removing a record each cost a third of the update's time. (One cut short with the
  // process alive is kept whatever its length: Keep.)
  static constexpr uint64_t kRecordFrom = 256 * 1024;

 private:
  // Writes the record of the temporary file; with `sync`, after putting the bytes written so
  // far on the disk, and the record then says so. Failing leaves the download as it is: it
  // is then only not kept.
  void Record(const Subject& download, bool sync);

  uint64_t m_continueAt = 0;  // where the kept bytes end while they are continued
  uint64_t m_synced = 0;      // the bytes the record says are on the disk
  dev_t m_keptDevice = 0;     // the kept file's identity, so that the download continues
  ino_t m_keptInode = 0;      // that very file
  bool m_recorded = false;    // the record beside the temporary file describes it
  bool m_noRecord = false;    // the record could not be written: the bytes are not kept
  bool m_kept = false;        // the bytes stay for the next run
};

}  // namespace velquin
