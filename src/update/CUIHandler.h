// The update controller: owns the one update session of the process and every handler of its
// events. UI thread only, except the transfer callbacks (transfer thread) and the worker body
// (update worker thread), which say so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "kit/SNotifyCenter.h"
#include "update/FileItem.h"

namespace velquin {

class ArgumentMap;
class CurlRequest;
class DigestWorker;
namespace kit {
class SHostWnd;
class SWindow;
class SButton;
class STabCtrl;
class SRichEdit;
class SMCListView;
}  // namespace kit

// Named control IDs of the main window that the session uses.
inline constexpr int kIdTitle = 65536;
inline constexpr int kIdTabMain = 65539;
inline constexpr int kIdTxtLocal = 65540;
inline constexpr int kIdTxtCurrent = 65541;
inline constexpr int kIdReLog = 65542;
inline constexpr int kIdLvProgress = 65543;
inline constexpr int kIdTxtNote = 65548;
inline constexpr int kIdBtnStart = 65549;
inline constexpr int kIdBtnRun = 65550;
inline constexpr int kIdBtnClose = 65551;
// The progress refresh timer.
inline constexpr uint32_t kRefreshTimerId = 10086;
inline constexpr uint32_t kRefreshPeriodMs = 500;

class CUIHandler : public kit::TAutoEventMapReg<CUIHandler> {
 public:
  CUIHandler();
  // Waits for the update worker thread, which refers to this controller.
  ~CUIHandler() override;
  CUIHandler(const CUIHandler&) = delete;
  CUIHandler& operator=(const CUIHandler&) = delete;

  // Starts the session: registers the events, finds the controls, takes the switches, reads
  // version.ini and queues the manifest request.
  void Init(kit::SHostWnd* host, const ArgumentMap& arguments);
  // Ends the delivery of the session's events; the worker stops between two entries.
  void UnInit();
  // The dispatch table: routes each event to its handler; true when handled.
  bool HandleEvent(kit::EventArgs* evt) override;
  // Forwarded by the main window for every timer tick.
  void OnTimer(uint32_t id);

  // Transfer thread: the manifest request's callbacks.
  void OnVersionData(std::shared_ptr<CurlRequest> request, char* data, uint32_t size, uint32_t count);
  void OnVersionDone(std::shared_ptr<CurlRequest> request, CURLcode result, int status);

  // The progress list, for the progress adapter (UI thread; takes the progress-list lock).
  size_t GetProgressCount();
  std::shared_ptr<tagFileItem> GetProgressItem(size_t position);

  // Read-only views for the tests and the progress adapter.
  const std::string& GetSelectedVersion() const { return m_selectedVersion; }
  const std::string& GetLocalVersion() const { return m_localVersion; }
  uint32_t GetGrayId() const { return m_grayId; }
  const std::string& GetInstallDirectory() const { return m_installDir; }
  const std::string& GetBaseUrl() const { return m_baseUrl; }
  int GetRemainingCount() const { return m_remaining; }
  // True once the update worker thread has walked its list (or was never started).
  bool IsWorkerDone() const { return m_workerDone; }

 private:
  struct DownloadContext;

  void on_get_version(kit::EventArgs* evt);
  void on_error(kit::EventArgs* evt);
  void on_download_count(kit::EventArgs* evt);
  void on_progress(kit::EventArgs* evt);
  void OnBtnStart();
  void OnBtnRun();

  void ReadLocalVersion();
  void QueueManifestRequest();
  void FireAsync(kit::EventArgs* evt);
  void FireError(int kind, int code);
  // Starts the installed program; 0 or the system's error code.
  int LaunchProgram();

  // Update worker thread.
  void WorkerBody();
  // What one entry will write, decided in list order.
  struct PlannedFile {
    std::shared_ptr<tagFileItem> entry;
    std::string localPath;
    std::string url;
    std::string expected;  // the listed hash in lower case
  };
  // Refuses an entry (reported) or plans it.
  std::optional<PlannedFile> PlanFile(std::shared_ptr<tagFileItem> entry);
  // Counts a file that is current, or returns the request that downloads it; any number of
  // these run at once.
  std::shared_ptr<CurlRequest> CheckFile(const PlannedFile& plan);
  enum class Claim { Taken, Repeated, Conflict };
  // Reserves an entry's file and its temporary file for this update.
  Claim ClaimPath(const std::string& localPath, const std::string& hash);
  // Transfer thread.
  void OnFileProgress(const std::shared_ptr<tagFileItem>& entry, int64_t total, int64_t now);
  void OnFileData(DownloadContext& context, std::shared_ptr<CurlRequest> request, const char* data,
                  size_t bytes);
  void OnFileFinish(DownloadContext& context, CURLcode result, int status);
  // Checks and installs a finished download; 0 or the error kind (status becomes its code).
  int Install(DownloadContext& context, CURLcode result, int& status);
  void OnFileDone(DownloadContext& context);

  kit::SHostWnd* m_host = nullptr;
  std::string m_baseUrl;
  std::string m_installDir;
  std::string m_exeName;
  std::string m_manifestBody;
  std::string m_selectedVersion = "0.0.0.0";
  std::string m_localVersion = "0.0.0.0";
  std::vector<std::shared_ptr<tagFileItem>> m_fileItems;
  std::vector<std::shared_ptr<tagFileItem>> m_progressItems;  // guarded by m_progressLock
  uint32_t m_grayId = 0;
  std::mutex m_progressLock;
  int m_remaining = 0;

  kit::SRichEdit* m_reLog = nullptr;
  kit::SButton* m_btnStart = nullptr;
  kit::SButton* m_btnRun = nullptr;
  kit::SButton* m_btnClose = nullptr;
  kit::STabCtrl* m_tabMain = nullptr;
  kit::SMCListView* m_lvProgress = nullptr;

  std::thread m_worker;
  // Hashes the downloads of the current update; shared with their transfers.
  std::shared_ptr<DigestWorker> m_digester;
  // Update worker thread: the files and temporary files the entries so far will write.
  std::map<std::string, std::string> m_claims;
  std::set<std::string> m_tempClaims;
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_workerDone{true};
};

}  // namespace velquin
