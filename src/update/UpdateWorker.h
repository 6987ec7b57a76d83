// The update worker: on a thread of its own it decides, in the manifest's order, what each
// entry writes, checks the installed files (with up to three short-lived helper threads,
// since hashing them is most of the time an update of a current installation takes), and
// hands every download to the transfer engine as one batch. Start and Stop: the owner's
// thread; everything else: the worker thread and its helpers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/FileItem.h"
#include "update/DigestWorker.h"

namespace velquin {

class CurlRequest;
class ICurlLooper;
class ProgressList;
class SessionOutcome;

class UpdateWorker {
 public:
  struct Job {
    std::vector<std::shared_ptr<tagFileItem>> entries;
    std::string installDir;  // normalised, ends with "/"
    std::string baseUrl;     // normalised, ends with "/"
    std::string version;     // the files come from baseUrl + version + "/"
    std::string exeName;     // the program: executable even when it arrives new
    // Only plan and report what would be downloaded: nothing is created or downloaded.
    bool checkOnly = false;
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
  // True once the list was walked (or the worker never started).
  bool IsDone() const { return m_done.load(std::memory_order_acquire); }

 private:
  // What one entry will write, decided in list order.
  struct PlannedFile {
    std::shared_ptr<tagFileItem> entry;
    std::string localPath;
    std::string url;
    std::string expected;  // the listed hash in lower case
  };
  enum class Claim { Taken, Repeated, Conflict };

  void Run();
  // Refuses an entry (reported) or plans it.
  std::optional<PlannedFile> PlanFile(const std::shared_ptr<tagFileItem>& entry);
  Claim ClaimPath(const std::string& localPath, const std::string& hash);
  // An entry that is not updated: reported as an error of the download kind.
  void Refuse(std::string detail);
  // Counts a file that is current and returns false, or returns true when it must be
  // downloaded. Any number of these run at once.
  bool NeedsDownload(const PlannedFile& plan);
  std::shared_ptr<CurlRequest> MakeDownload(PlannedFile& plan);

  ICurlLooper& m_looper;
  const std::shared_ptr<SessionOutcome> m_outcome;
  const std::shared_ptr<ProgressList> m_progress;
  Job m_job;
  std::shared_ptr<DigestWorker> m_digester;
  // The files and temporary files the entries so far will write.
  std::map<std::string, std::string> m_claims;
  std::set<std::string> m_tempClaims;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{true};
};

}  // namespace velquin
