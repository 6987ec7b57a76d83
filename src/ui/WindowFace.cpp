#include "ui/WindowFace.h"

#include "kit/SButton.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "kit/SHostWnd.h"
#include "kit/SMCListView.h"
#include "kit/SMessageBox.h"
#include "kit/SRichEdit.h"
#include "platform/ArgumentMap.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "ui/ProgressAdapter.h"
#include "ui/Resources.h"
#include "ui/SessionEvents.h"
#include "update/UserTexts.h"

namespace velquin {

WindowFace::WindowFace(ICurlLooper* looper) : m_looper(looper) {}

// The header only forward-declares ProgressAdapter, so the reference in m_adapter is dropped here,
// where the type is complete.
WindowFace::~WindowFace() = default;

void WindowFace::Init(kit::SHostWnd* host, const ArgumentMap& arguments) {
  if (m_looper == nullptr) return;
  m_host = host;
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) {
    events->addEvent(GetVersionEvent::EventID, "on_get_version");
    events->addEvent(ErrorEvent::EventID, "on_error");
    events->addEvent(CountEvent::EventID, "on_download_count");
    events->addEvent(FinishedEvent::EventID, "on_finished");
    events->addEvent(IncompleteEvent::EventID, "on_incomplete");
  }
  m_tabMain = host->FindChildByID2<kit::STabCtrl>(R::id::u_tab_main);
  m_reLog = host->FindChildByID2<kit::SRichEdit>(R::id::u_re_log);
  m_btnStart = host->FindChildByID2<kit::SButton>(R::id::u_btn_start);
  m_btnClose = host->FindChildByID2<kit::SButton>(R::id::u_btn_close);
  m_btnRun = host->FindChildByID2<kit::SButton>(R::id::u_btn_run);
  m_lvProgress = host->FindChildByID2<kit::SMCListView>(R::id::u_lv_progress);
  m_txtTotal = host->FindChildByID2<kit::SStatic>(R::id::u_txt_total);
  if (m_btnStart) m_btnStart->EnableWindow(false, true);

  m_session = std::make_unique<UpdateSession>(
      *m_looper, *this,
      UpdateSession::Options{arguments.GetValue("url"), arguments.GetValue("path"),
                             arguments.GetValue("exe")});
  if (m_lvProgress) {
    m_adapter = kit::SAutoRefPtr<ProgressAdapter>::Adopt(new ProgressAdapter(m_session->Progress()));
    m_lvProgress->SetAdapter(m_adapter.get());
  }
  if (auto* title = host->FindChildByID2<kit::SStatic>(R::id::u_txt_title)) {
    title->SetWindowText(arguments.GetValue("tip"));
  }
  m_session->FetchManifest();
}

// The session is closed first, then the events go in the reverse of the order Init added them. The
// session object stays, so the getters still answer afterwards.
void WindowFace::UnInit() {
  if (m_session) m_session->Close();
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) {
    events->removeEvent(IncompleteEvent::EventID);
    events->removeEvent(FinishedEvent::EventID);
    events->removeEvent(CountEvent::EventID);
    events->removeEvent(ErrorEvent::EventID);
    events->removeEvent(GetVersionEvent::EventID);
  }
}

// Takes over the caller's reference to evt: it is released here even when there is no notify
// center and the event is dropped, so callers must not touch evt afterwards.
void WindowFace::FireAsync(kit::EventArgs* evt) {
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) events->FireEventAsync(evt);
  evt->Release();
}

// Runs on a session thread. The offer is copied into the event because the handler runs later,
// after this call has returned.
void WindowFace::OnOffer(const Offer& offer) {
  auto* evt = new GetVersionEvent(m_host);
  evt->offer = offer;
  FireAsync(evt);
}

void WindowFace::OnError(const SessionError& error) {
  auto* evt = new ErrorEvent(m_host);
  evt->errorKind = error.kind;
  evt->networkCode = error.code;
  FireAsync(evt);
}

// The flag is ignored: a downloaded entry and one that was already current each count as one.
void WindowFace::OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool) {
  auto* evt = new CountEvent(m_host);
  evt->entry = entry;
  FireAsync(evt);
}

void WindowFace::OnFinished() { FireAsync(new FinishedEvent(m_host)); }

void WindowFace::OnIncomplete() { FireAsync(new IncompleteEvent(m_host)); }

bool WindowFace::HandleEvent(kit::EventArgs* evt) {
  // Before Init there is no session to take events.
  if (m_host == nullptr) return false;
  // Events sent by windows must come from this session's window.
  if (auto* window = dynamic_cast<kit::SWindow*>(evt->sender)) {
    if (window != m_host && !window->IsDescendantOf(m_host)) return false;
  }
  switch (evt->GetID()) {
    case GetVersionEvent::EventID: on_get_version(evt); return true;
    case ErrorEvent::EventID: on_error(evt); return true;
    case CountEvent::EventID: on_download_count(evt); return true;
    case FinishedEvent::EventID: on_finished(evt); return true;
    case IncompleteEvent::EventID: on_incomplete(evt); return true;
    case kit::EventCmd::EventID:
      if (evt->idFrom == R::id::u_btn_start) {
        OnBtnStart();
        return true;
      }
      if (evt->idFrom == R::id::u_btn_run) {
        OnBtnRun();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void WindowFace::on_error(kit::EventArgs* evt) {
  if (!evt->IsClass(ErrorEvent::GetClassName())) return;
  const auto* error = static_cast<ErrorEvent*>(evt);
  const std::string title = ErrorTitleWithCode(error->errorKind, error->networkCode);
  // Counted before the check for an open box, so GetErrorCount includes errors that reach only the
  // log.
  ++m_errors;
  if (m_boxOpen) {
    // One box at a time: the box is modal and its loop delivers this event; a second box
    // inside it would stack one box per failed file.
    LogDetail("not shown while another error box is open: " + title);
    return;
  }
  // Every error before the offer ends the check, which changed nothing.
  if (!m_offered) m_runAfterBox = true;
  // Must be set before the modal call, whose loop can re-enter on_error and on_incomplete. If
  // on_incomplete runs in there, it only sets m_runAfterBox, and the test after the box then shows
  // the page.
  m_boxOpen = true;
  // The message is the box's title; its body says only "error".
  kit::SMessageBox(m_host, window_text::kErrorBoxBody, title, kit::MB_OK | kit::MB_ICONERROR);
  m_boxOpen = false;
  // Unless the window was closed while the box was open.
  if (m_runAfterBox && m_host->IsWindow()) ShowRunPage();
}

void WindowFace::on_incomplete(kit::EventArgs*) {
  // A file-by-file update that failed midway may have replaced some files: the close button
  // stays, as the program may not start from a mixed installation.
  if (m_session && m_session->InstallationUntouched()) OfferRunAfterFailure();
}

void WindowFace::OfferRunAfterFailure() {
  m_runAfterBox = true;
  // The box of the failure is normally open now (its event came first); it shows the page
  // when it closes.
  if (!m_boxOpen) ShowRunPage();
}

void WindowFace::on_get_version(kit::EventArgs* evt) {
  if (!evt->IsClass(GetVersionEvent::GetClassName())) return;
  const Offer& offer = static_cast<GetVersionEvent*>(evt)->offer;
  m_offered = true;
  if (auto* local = m_host->FindChildByID2<kit::SStatic>(R::id::u_txt_local)) {
    local->SetWindowText(window_text::InstalledVersion(offer.localVersion));
  }
  // Nothing to install: the run page comes up at once and no update can be started. The notes
  // below are filled in either way; enabling the start button has no visible effect here, since
  // ShowRunPage has hidden it.
  if (offer.kind == VersionKind::None) {
    if (auto* note = m_host->FindChildByID2<kit::SStatic>(R::id::u_txt_note)) {
      note->SetWindowText(window_text::kNothingApplies);
    }
    ShowRunPage();
    if (m_tabMain) m_tabMain->SetCurSel(2);
  } else if (auto* current = m_host->FindChildByID2<kit::SStatic>(R::id::u_txt_current)) {
    current->SetWindowText(offer.downgrade ? window_text::OfferedOlderVersion(offer.version)
                                           : window_text::OfferedVersion(offer.version));
  }
  if (m_reLog) m_reLog->SetWindowText(offer.notes);
  if (m_btnStart) m_btnStart->EnableWindow(true, true);
}

void WindowFace::OnBtnStart() {
  if (!m_session) return;
  if (!m_session->StartUpdate()) {
    // Refused before its first step (the open-files limit): its box follows, then the run
    // button.
    if (m_session->InstallationUntouched()) m_runAfterBox = true;
    return;
  }
  // Completions reported meanwhile wait as events for the UI thread, which is still in this
  // method, so none is counted before the total is set.
  m_remaining = static_cast<int64_t>(m_session->GetEntryCount());
  if (m_btnStart) m_btnStart->EnableWindow(false, true);
  if (m_tabMain) m_tabMain->SetCurSel(1);
  m_host->KillTimer(kRefreshTimerId);
  m_host->SetTimer(kRefreshTimerId, kRefreshPeriodMs);
}

void WindowFace::on_download_count(kit::EventArgs*) {
  // Stops at 1. With three entries the count goes 3, 2, 1 and stays there until on_finished sets
  // 0; after an incomplete update it never reaches 0.
  if (m_remaining > 1) --m_remaining;
}

void WindowFace::ShowRunPage() {
  m_host->KillTimer(kRefreshTimerId);
  if (m_btnStart) m_btnStart->SetVisible(false, true);
  if (m_btnClose) m_btnClose->SetVisible(false, true);
  if (m_btnRun) m_btnRun->SetVisible(true, true);
}

void WindowFace::on_finished(kit::EventArgs*) {
  m_remaining = 0;
  // Shown before the launch, so if the program does not start the user already has the run button
  // to try again.
  ShowRunPage();
  const int error = m_session->LaunchProgram();
  if (error == 0) {
    m_host->SendMessage(kit::WM_CLOSE);
    return;
  }
  const std::string title = LaunchFailedTitle(error);
  LogDetail(title + ": " + m_session->GetInstallDirectory() + " could not start");
  ++m_errors;
  // Makes on_error log whatever arrives during this box too. m_runAfterBox needs no check
  // afterwards, as the run page is already up.
  m_boxOpen = true;
  kit::SMessageBox(m_host, window_text::kErrorBoxBody, title, kit::MB_OK | kit::MB_ICONERROR);
  m_boxOpen = false;
}

void WindowFace::OnBtnRun() {
  if (m_session && m_session->LaunchProgram() == 0) m_host->SendMessage(kit::WM_CLOSE);
}

void WindowFace::OnTimer(uint32_t id) {
  if (id != kRefreshTimerId || !m_adapter) return;
  m_adapter->notifyDataSetChanged();
  ShowWholeUpdate();
}

void WindowFace::ShowWholeUpdate() {
  if (!m_session) return;
  const ProgressList::Totals totals = m_session->Progress()->Sum();
  m_rate.Add(TransferRate::Clock::now(), totals.received);
  if (m_txtTotal) {
    m_txtTotal->SetWindowText(window_text::WholeUpdateLine(totals.received, totals.expected,
                                                           m_rate.BytesPerSecond(),
                                                           m_rate.SecondsLeft(totals.expected - totals.received)));
  }
  if (m_lvProgress && totals.firstRunning) m_lvProgress->EnsureVisible(static_cast<int>(*totals.firstRunning));
}

std::string WindowFace::GetSelectedVersion() const {
  // The fallback covers a window without a session, before Init or with a null looper.
  return m_session ? m_session->GetSelectedVersion() : "0.0.0.0";
}
std::string WindowFace::GetLocalVersion() const {
  return m_session ? m_session->GetLocalVersion() : "0.0.0.0";
}
uint32_t WindowFace::GetGrayId() const { return m_session ? m_session->GetGrayId() : 0; }
std::string WindowFace::GetInstallDirectory() const {
  return m_session ? m_session->GetInstallDirectory() : std::string();
}
std::string WindowFace::GetBaseUrl() const {
  return m_session ? m_session->GetBaseUrl() : std::string();
}
int64_t WindowFace::GetRemainingCount() const { return m_remaining; }
// No session counts as done, so a caller waiting for the worker does not wait forever.
bool WindowFace::IsWorkerDone() const { return !m_session || m_session->IsWorkerDone(); }

}  // namespace velquin
