// Where every report of an update session meets on its way to the face: it counts the entries
// still to come, has the installer finish the update when the last one is current (the
// install step: Installer::Finish), and passes each report on to the sink until the session
// that owns it ends. Any thread: shared by the session, its worker and each download; its
// lock is held while a report is passed on, so a sink never hears from a session that has
// ended, and only then: the install step runs outside it, so a face that ends the session
// (Detach) is answered at once, whatever the file system is doing. An install step that has
// begun is always done to its end; the session's owner waits for it (WaitForInstall) before
// the process may end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Manifest.h"
#include "update/Installer.h"
#include "update/SessionSink.h"

namespace velquin {

class SessionOutcome {
 public:
  explicit SessionOutcome(ISessionSink& sink);

  // The session ends: nothing more is passed on, and an update whose install step has not
  // begun installs nothing more. Returns once no report is being passed on, without waiting
  // for an install step that runs.
  void Detach();
  // Returns once no install step runs; after Detach, none will begin.
  void WaitForInstall();
  bool IsDetached() const { return m_detached.load(std::memory_order_acquire); }

  void Offer(const velquin::Offer& offer);
  // An error of the session as a whole (the manifest, the open-files limit).
  void Error(ErrorKind kind, int code, std::string detail);
  // One entry of a running update failed: reported like Error, and the entry has its outcome.
  void EntryFailed(ErrorKind kind, int code, std::string detail);
  void Planned(const UpdatePlan& plan);
  // The update cannot start its downloads at all (the disk is too small for them), or
  // `entries` alike were refused (UpdateWorker's held refusals): one error, and the `entries`
  // have their outcome without a report each.
  void DownloadsRefused(ErrorKind kind, std::string detail, size_t entries);

  // The update starts with this many entries, for `installer` to finish once they are all
  // current; with none, at once. An update that does not complete finishes nothing: no
  // removal, no record, no commit.
  void BeginUpdate(size_t entries, std::shared_ptr<Installer> installer);
  // One entry is current (see ISessionSink::OnFileDone).
  void FileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded);
  // Entries not current yet; 0 once the update finished.
  int64_t Remaining() const { return m_remaining.load(std::memory_order_acquire); }
  // The update completed: its install step succeeded (OnFinished was due).
  bool Completed() const { return m_completed.load(std::memory_order_acquire); }

 private:
  // One more entry has its outcome; the last one ends the update.
  void Settle();
  // The install step, then its report.
  void Finish();
  void Report(ErrorKind kind, int code, std::string detail);

  std::mutex m_mutex;  // held while a report is passed on
  ISessionSink* m_sink;  // null once detached; guarded by m_mutex
  bool m_installing = false;  // an install step runs; guarded by m_mutex
  std::condition_variable m_installed;  // signalled when it has ended
  std::atomic<bool> m_detached{false};
  std::atomic<bool> m_completed{false};
  std::atomic<int64_t> m_remaining{0};  // entries not current yet
  std::atomic<int64_t> m_unsettled{0};  // entries without an outcome yet
  // Written by BeginUpdate before any entry can be done.
  std::shared_ptr<Installer> m_installer;
};

}  // namespace velquin
