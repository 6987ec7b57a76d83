// The update worker: on a thread of its own it decides, in the manifest's order, what each
// entry writes, checks the installed files (with up to three short-lived helper threads,
// since hashing them is most of the time an update of a current installation takes), and
// hands every download to the transfer engine as one batch. Start and Stop: the owner's
// thread; everything else: the worker thread and its helpers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ManifestEntry.h"
#include "update/FileDownload.h"

namespace velquin {

class ICurlLooper;
class Installer;
class ProgressList;
class SessionOutcome;

class UpdateWorker {
 public:
  struct Job {
    std::vector<std::shared_ptr<ManifestEntry>> entries;
    std::string installDir;  // normalised, ends with "/"
    std::string baseUrl;     // normalised, ends with "/"
    std::string version;     // the files come from baseUrl + version + "/"
    // Where the files come from when the base URL fails them (a signed manifest's mirrors,
    // each ending with "/"), in order; mirror + version + "/" as for the base.
    std::vector<std::string> mirrors;
    // The manifest's signature was verified (FileDownload::Shared::signedManifest).
    bool signedManifest = false;
    std::string exeName;     // the program: executable even when it arrives new
    // Places every file and link, by the strategy the update began with; a check
    // (CheckOnly) only plans and reports what would be downloaded: nothing is created,
    // downloaded or reported done.
    std::shared_ptr<Installer> installer;
  };

  UpdateWorker(ICurlLooper& looper, std::shared_ptr<SessionOutcome> outcome,
               std::shared_ptr<ProgressList> progress);
  // Stops between two entries and waits for the thread.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Starts the thread; once per worker.
  void Start(Job job);
  // Stops between two entries and waits for the thread.
  void Stop();
  // Asks the thread to stop between two entries, without waiting for it.
  void RequestStop() { m_stop = true; }
  // True once the list was walked (or the worker never started).
  bool IsDone() const { return m_done.load(std::memory_order_acquire); }

 private:
  enum class Claim { Taken, Repeated, Conflict };

  void Run();
  // A check: nothing is created, downloaded or reported done.
  bool CheckOnly() const;
  // Refuses an entry (reported) or claims the file it writes: true when it is to be checked.
  bool PlanFile(const std::shared_ptr<ManifestEntry>& entry);
  Claim ClaimPath(std::string localPath, const ManifestEntry& entry);
  // An entry that is not updated, for the reason given: reported as an error of the download
  // kind, its name cut to kRefusedNameBytes. Only the first kRefusalsShown refusals of each
  // reason are reported one by one; the others are counted and reported once, with their
  // number, when the planning ends (ReportHeldRefusals), so a manifest of a million refused
  // entries writes a few lines, not a million.
  void Refuse(const ManifestEntry& entry, const std::string& reason);
  void ReportHeldRefusals();
  static constexpr size_t kRefusalsShown = 5;
  static constexpr size_t kRefusedNameBytes = 256;
  // What an entry needs; kept per entry in one byte while the files are checked.
  // Continue: a download beside whose temporary file an earlier run left a record of bytes
  // it kept.
  // Kept: the previous version's store holds the listed file under that name
  // (PreviousVersion.h): it is taken from there, not downloaded.
  enum class Need : char { Nothing = 0, Download = 1, Link = 2, Continue = 3, Kept = 4 };
  // Counts a file that is current and returns Nothing, or Download when it must be
  // downloaded (its content differs, or its mode from a listed one), or Link for a symbolic
  // link that does not point at its listed target yet. Changes nothing, but for removing what
  // an earlier run kept of a download the entry no longer needs (PartialDownload.h); a check
  // alone changes nothing at all. Any number of these run at once.
  Need NeedsDownload(const std::shared_ptr<ManifestEntry>& entry);
  // True, and the entry counted as current, when its link already points at the listed
  // target.
  bool LinkIsRight(const std::shared_ptr<ManifestEntry>& entry, const FileLocations::Place& place);
  // Makes the entry's symbolic link, and its directory, once the update goes ahead, has the
  // installer place it, and reports the entry done or failed.
  void MakeLink(const std::shared_ptr<ManifestEntry>& entry);
  std::shared_ptr<CurlRequest> MakeDownload(std::shared_ptr<ManifestEntry> entry, bool kept);
  // The permissions the entry's new file gets: the listed mode, else the installed file's,
  // else executable for the program and 0644 for the rest.
  mode_t ModeFor(const ManifestEntry& entry) const;
  // Takes the entry's file from the previous version's store, places it and reports it
  // done; false (nothing reported) when it could not, and the file is downloaded instead.
  bool TakeKept(const std::shared_ptr<ManifestEntry>& entry);
  // Before any byte is downloaded: false (reported once) when a directory the update writes
  // in cannot be written by this process (no permission, a read-only file system): the
  // install directory, and for each file to download or link to make, its directory or the
  // nearest one above that exists.
  bool DirectoriesWritable(const std::vector<std::shared_ptr<ManifestEntry>>& entries,
                           const std::vector<char>& wanted);
  // Before any byte is written: false (reported) when the downloads listed with their sizes
  // would not fit in the free space of the install directory's file system.
  bool DownloadsFit(const std::vector<std::shared_ptr<ManifestEntry>>& entries,
                    const std::vector<char>& wanted);

  ICurlLooper& m_looper;
  const std::shared_ptr<SessionOutcome> m_outcome;
  const std::shared_ptr<ProgressList> m_progress;
  Job m_job;
  // Where the files go and come from; with the digest thread and the outcome, what every
  // download of the update shares.
  std::shared_ptr<const FileDownload::Shared> m_shared;
  // While the entries are planned: the files they write (their temporary files are these
  // paths with ".bak", the records of kept downloads with ".bak.resume"), each with the entry
  // that claimed it first.
  std::unordered_map<std::string, const ManifestEntry*> m_claims;
  // While the entries are planned: every link entry of the release, by its plain name
  // (PlainName), so that a link whose target climbs through another one is refused.
  std::unordered_set<std::string> m_linkNames;
  // While the entries are planned: how many entries each reason refused, in the order the
  // reasons first came (few reasons: a list searched from the front).
  std::vector<std::pair<std::string, size_t>> m_refusals;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{true};
  // The installation has a store of a previous version to take files from (set before the
  // checking threads start).
  bool m_haveKept = false;
};

}  // namespace velquin
