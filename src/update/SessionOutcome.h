// Where every report of an update session meets on its way to the face: it counts the entries
// still to come, removes the stale files and records the new version in version.ini when the
// last one is current, and
// passes each report on to the sink until the session that owns it ends. Any thread: shared by
// the session, its worker and each download; its lock is held while a report is passed on,
// so a sink never hears from a session that has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Manifest.h"
#include "update/InstallJournal.h"
#include "update/SessionSink.h"

namespace velquin {

class SessionOutcome {
 public:
  SessionOutcome(ISessionSink& sink, std::string installDir);

  // The session ends: nothing more is passed on or recorded. Returns once no report is
  // being passed on.
  void Detach();
  bool IsDetached() const { return m_detached.load(std::memory_order_acquire); }

  void Offer(const velquin::Offer& offer);
  // An error of the session as a whole (the manifest, the open-files limit).
  void Error(ErrorKind kind, int code, std::string detail);
  // One entry of a running update failed: reported like Error, and the entry has its outcome.
  void EntryFailed(ErrorKind kind, int code, std::string detail);
  void Planned(const UpdatePlan& plan);
  // The update cannot start its downloads at all (the disk is too small for them): one
  // error, and the `entries` waiting for a download have their outcome without a report each.
  void DownloadsRefused(ErrorKind kind, std::string detail, size_t entries);

  // The update starts with this many entries, to record `version` once they are all current.
  // With none, the version is recorded at once. The stale files are removed just before the
  // record (StaleFiles.h): an update that does not complete removes nothing.
  // With atomic (Setting/Atomic), the entries only wait under their temporary names (Stage)
  // and the last one commits them all at once, with the removals (InstallJournal.h).
  void BeginUpdate(size_t entries, std::string version, std::vector<RemovedItem> removals = {},
                   bool atomic = false);
  // An all-or-nothing update: the entry's verified file, or its link, waits under its
  // temporary name for the commit. Called before the entry's FileDone.
  void Stage(const std::string& name, bool link);
  // One entry is current (see ISessionSink::OnFileDone).
  void FileDone(const std::shared_ptr<tagFileItem>& entry, bool downloaded);
  // Entries not current yet; 0 once the update finished.
  int64_t Remaining() const { return m_remaining.load(std::memory_order_acquire); }

 private:
  // One more entry has its outcome; the last one ends the update.
  void Settle();
  void Finish();
  // The all-or-nothing end: every waiting file moved into place under the journal, the
  // removals, the version recorded. False (reported) when it could not be done.
  bool Commit();
  void Report(ErrorKind kind, int code, std::string detail);

  const std::string m_installDir;
  std::mutex m_mutex;  // held while a report is passed on
  ISessionSink* m_sink;  // null once detached; guarded by m_mutex
  std::atomic<bool> m_detached{false};
  std::atomic<int64_t> m_remaining{0};  // entries not current yet
  std::atomic<int64_t> m_unsettled{0};  // entries without an outcome yet
  std::string m_version;  // written by BeginUpdate before any entry can be done
  std::vector<RemovedItem> m_removals;  // the same
  bool m_atomic = false;                // the same
  std::mutex m_stagedMutex;
  std::vector<InstallJournal::Step> m_staged;  // guarded by m_stagedMutex
};

}  // namespace velquin
