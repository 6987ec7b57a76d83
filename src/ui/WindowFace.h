// The window's face of an update session: sets the window up, shows the offer, the error
// boxes and the progress, counts the completion and starts the program. UI thread only,
// except the ISessionSink methods, which any of the session's threads calls and which only
// turn each report into an event for the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/ObjRef.h"
#include "kit/SNotifyCenter.h"
#include "update/SessionSink.h"
#include "update/TransferRate.h"
#include "update/UpdateSession.h"

namespace velquin {

class ArgumentMap;
class ICurlLooper;
class ProgressAdapter;
namespace kit {
class SHostWnd;
class SButton;
class STabCtrl;
class SRichEdit;
class SStatic;
class SMCListView;
}  // namespace kit

// The progress refresh timer.
inline constexpr uint32_t kRefreshTimerId = 10086;
inline constexpr uint32_t kRefreshPeriodMs = 500;

class WindowFace : public kit::TAutoEventMapReg<WindowFace>, public ISessionSink {
 public:
  // The engine runs the session's transfers; null for a window that starts no session.
  explicit WindowFace(ICurlLooper* looper);
  ~WindowFace() override;
  WindowFace(const WindowFace&) = delete;
  WindowFace& operator=(const WindowFace&) = delete;

  // Starts the session: registers the events, finds the controls, takes the switches and
  // asks the session for the manifest.
  void Init(kit::SHostWnd* host, const ArgumentMap& arguments);
  // Ends the delivery of the session's events and the session's work between two entries.
  void UnInit();
  // The dispatch table: routes each event to its handler; true when handled.
  bool HandleEvent(kit::EventArgs* evt) override;
  // Forwarded by the main window for every timer tick.
  void OnTimer(uint32_t id);

  // Read-only views for the tests and the progress adapter.
  std::string GetSelectedVersion() const;
  std::string GetLocalVersion() const;
  uint32_t GetGrayId() const;
  std::string GetInstallDirectory() const;
  std::string GetBaseUrl() const;
  int64_t GetRemainingCount() const;
  // True once the update worker has walked its list (or was never started).
  bool IsWorkerDone() const;
  // Errors reported (the session's and a program that would not start), whether a box
  // showed them or only the log.
  int GetErrorCount() const { return m_errors; }
  // ISessionSink: any thread.
  void OnOffer(const Offer& offer) override;
  void OnError(const SessionError& error) override;
  void OnFileDone(const std::shared_ptr<ManifestEntry>& entry, bool downloaded) override;
  void OnPlanned(const UpdatePlan&) override {}
  void OnFinished() override;
  void OnIncomplete() override;

 private:
  void on_get_version(kit::EventArgs* evt);
  void on_error(kit::EventArgs* evt);
  void on_finished(kit::EventArgs* evt);
  void on_incomplete(kit::EventArgs* evt);
  void on_download_count(kit::EventArgs* evt);
  void OnBtnStart();
  void OnBtnRun();
  void FireAsync(kit::EventArgs* evt);
  // The page that offers to start the program: no update button, the run button instead.
  void ShowRunPage();
  // The session failed and left the installation as it was (the check, a refused start, an
  // all-or-nothing update): the run button in place of the close button, once the error box
  // is closed, so the user is not locked out of the program until the server is mended.
  void OfferRunAfterFailure();
  // Each refresh: the line for the whole update under the list (bytes, speed, time left), and
  // the list scrolled so that the first running download is in view.
  void ShowWholeUpdate();

  ICurlLooper* m_looper;
  kit::SHostWnd* m_host = nullptr;
  std::unique_ptr<UpdateSession> m_session;
  // True while an error box is open: the box is modal, and an error that comes meanwhile
  // goes to the log instead of opening a box inside it.
  bool m_boxOpen = false;
  // Entries of the running update not yet counted. The last one is counted by the
  // completion, so a reader never sees 0 while the version is still being recorded.
  int64_t m_remaining = 0;
  int m_errors = 0;
  // The offer arrived: an error before it ended the check.
  bool m_offered = false;
  // A failure left the installation whole: the run page is shown when the error box closes.
  bool m_runAfterBox = false;

  kit::SRichEdit* m_reLog = nullptr;
  kit::SButton* m_btnStart = nullptr;
  kit::SButton* m_btnRun = nullptr;
  kit::SButton* m_btnClose = nullptr;
  kit::STabCtrl* m_tabMain = nullptr;
  kit::SMCListView* m_lvProgress = nullptr;
  kit::SAutoRefPtr<ProgressAdapter> m_adapter;
  kit::SStatic* m_txtTotal = nullptr;
  TransferRate m_rate;
};

}  // namespace velquin
