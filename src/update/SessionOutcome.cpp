#include "update/SessionOutcome.h"

#include <cerrno>
#include <cstring>

#include "platform/DurableFile.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "update/StaleFiles.h"

namespace velquin {

SessionOutcome::SessionOutcome(ISessionSink& sink, std::string installDir)
    : m_installDir(std::move(installDir)), m_sink(&sink) {}

void SessionOutcome::Detach() {
  std::lock_guard lock(m_mutex);
  m_sink = nullptr;
  m_detached.store(true, std::memory_order_release);
}

void SessionOutcome::Offer(const velquin::Offer& offer) {
  std::lock_guard lock(m_mutex);
  if (m_sink) m_sink->OnOffer(offer);
}

void SessionOutcome::Error(ErrorKind kind, int code, std::string detail) {
  Report(kind, code, std::move(detail));
}

void SessionOutcome::EntryFailed(ErrorKind kind, int code, std::string detail) {
  Report(kind, code, std::move(detail));
  Settle();
}

void SessionOutcome::Report(ErrorKind kind, int code, std::string detail) {
  std::lock_guard lock(m_mutex);
  if (!m_sink) return;
  LogDetail(std::string(ErrorTitle(kind)) + ": " + detail);
  m_sink->OnError(SessionError{kind, code, std::move(detail)});
}

void SessionOutcome::DownloadsRefused(ErrorKind kind, std::string detail, size_t entries) {
  Report(kind, 0, std::move(detail));
  for (size_t i = 0; i < entries; ++i) Settle();
}

void SessionOutcome::Planned(const UpdatePlan& plan) {
  std::lock_guard lock(m_mutex);
  if (m_sink) m_sink->OnPlanned(plan);
}

void SessionOutcome::BeginUpdate(size_t entries, std::string version,
                                 std::vector<RemovedItem> removals, bool atomic) {
  m_version = std::move(version);
  m_removals = std::move(removals);
  m_atomic = atomic;
  m_remaining.store(static_cast<int64_t>(entries), std::memory_order_release);
  m_unsettled.store(static_cast<int64_t>(entries), std::memory_order_release);
  if (entries == 0) Finish();
}

void SessionOutcome::FileDone(const std::shared_ptr<tagFileItem>& entry, bool downloaded) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_sink) return;
    m_sink->OnFileDone(entry, downloaded);
  }
  if (m_remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
  Settle();
}

void SessionOutcome::Stage(const std::string& name, bool link) {
  std::lock_guard lock(m_stagedMutex);
  m_staged.push_back({link ? InstallJournal::Kind::Link : InstallJournal::Kind::Move, name});
}

void SessionOutcome::Settle() {
  if (m_unsettled.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (m_remaining.load(std::memory_order_acquire) == 0) return;  // finished already
  std::lock_guard lock(m_mutex);
  if (m_sink) m_sink->OnIncomplete();
}

void SessionOutcome::Finish() {
  std::lock_guard lock(m_mutex);
  // A session that ended before its last file records nothing: the window was closed.
  if (!m_sink) return;
  if (m_atomic) {
    if (Commit()) m_sink->OnFinished();
    return;
  }
  // The files reach the disk before the record that says they are there (DurableFile.h).
  if (!SyncFileSystem(m_installDir)) {
    const std::string detail =
        m_installDir + ": the installed files could not be synced to disk: " + std::strerror(errno);
    LogDetail(std::string(ErrorTitle(ErrorKind::Download)) + ": " + detail);
    m_sink->OnError(SessionError{ErrorKind::Download, 0, detail});
    m_sink->OnIncomplete();
    return;
  }
  // Every file is in place and on disk: only now may what the release dropped go, and its
  // removal reaches the disk before the record too, since a recorded version is never
  // updated (nor cleaned) again.
  if (!m_removals.empty() && RemoveStaleFiles(m_installDir, m_removals) > 0 &&
      !SyncFileSystem(m_installDir)) {
    LogDetail(m_installDir + ": the removals could not be synced to disk: " + std::strerror(errno));
  }
  if (!ProfileWriteString(m_installDir + std::string(kVersionFileName), "Version", "version",
                          m_version)) {
    LogDetail("version.ini: the version " + m_version + " could not be recorded");
  }
  m_sink->OnFinished();
}

bool SessionOutcome::Commit() {
  InstallJournal journal;
  journal.version = m_version;
  {
    std::lock_guard lock(m_stagedMutex);
    journal.steps = std::move(m_staged);
  }
  journal.removals = std::move(m_removals);
  std::string problem;
  if (CommitInstall(m_installDir, journal, problem)) {
    LogDetail("installed version " + m_version + " all at once (" +
              std::to_string(journal.steps.size()) + " moves)");
    return true;
  }
  // Before the journal nothing moved; after it, the next start finishes what is left. Either
  // way this update did not complete, and says so as a failed install does.
  LogDetail(std::string(ErrorTitle(ErrorKind::Download)) + ": " + problem);
  m_sink->OnError(SessionError{ErrorKind::Download, 0, problem});
  m_sink->OnIncomplete();
  return false;
}

}  // namespace velquin
