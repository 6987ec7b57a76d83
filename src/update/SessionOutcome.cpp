#include "update/SessionOutcome.h"

#include "platform/LogFile.h"

namespace velquin {

SessionOutcome::SessionOutcome(ISessionSink& sink) : m_sink(&sink) {}

void SessionOutcome::Detach() {
  std::lock_guard lock(m_mutex);
  m_sink = nullptr;
  m_detached.store(true, std::memory_order_release);
}

void SessionOutcome::WaitForInstall() {
  std::unique_lock lock(m_mutex);
  m_installed.wait(lock, [this] { return !m_installing; });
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

void SessionOutcome::BeginUpdate(size_t entries, std::shared_ptr<Installer> installer) {
  m_installer = std::move(installer);
  m_remaining.store(static_cast<int64_t>(entries), std::memory_order_release);
  m_unsettled.store(static_cast<int64_t>(entries), std::memory_order_release);
  if (entries == 0) Finish();
}

void SessionOutcome::FileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_sink) return;
    m_sink->OnFileDone(entry, downloaded);
  }
  if (m_remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
  Settle();
}

void SessionOutcome::Settle() {
  if (m_unsettled.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (m_remaining.load(std::memory_order_acquire) == 0) return;  // finished already
  std::lock_guard lock(m_mutex);
  if (m_sink) m_sink->OnIncomplete();
}

void SessionOutcome::Finish() {
  {
    std::lock_guard lock(m_mutex);
    // A session that ended before its last file installs nothing more: the window was closed.
    if (!m_sink) return;
    m_installing = true;
  }
  // The file system's work runs without the report lock: a face that ends the session now
  // is answered at once, and this step still runs to its end.
  const Expected<void> installed = m_installer->Finish();
  std::lock_guard lock(m_mutex);
  m_installing = false;
  m_installed.notify_all();
  if (!installed) {
    // Nothing was recorded; an all-or-nothing update's journal, if written, is finished by
    // the next start. Either way this update did not complete.
    LogDetail(std::string(ErrorTitle(ErrorKind::Download)) + ": " + installed.problem().what);
    if (!m_sink) return;
    m_sink->OnError(SessionError{ErrorKind::Download, 0, installed.problem().what});
    m_sink->OnIncomplete();
    return;
  }
  m_completed.store(true, std::memory_order_release);
  if (m_sink) m_sink->OnFinished();
}

}  // namespace velquin
