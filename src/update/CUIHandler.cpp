#include "update/CUIHandler.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <pugixml.hpp>

#include "kit/SButton.h"
#include "kit/SHostWnd.h"
#include "kit/SMCListView.h"
#include "kit/SMessageBox.h"
#include "kit/SRichEdit.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "platform/ArgumentMap.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "platform/StartProcess.h"
#include "transfer/CurlLooper.h"
#include "update/DigestWorker.h"
#include "update/Manifest.h"
#include "update/Md5.h"
#include "update/ProgressAdapter.h"
#include "update/SessionEvents.h"

namespace velquin {
namespace {

void LowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

// Files an update holds open at once: a socket and a temporary file per running transfer,
// and what the window and libcurl keep open besides.
constexpr unsigned long kFilesNeeded = 2 * CurlLooper::kDefaultMaxRunning + 32;

unsigned long OpenFilesLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0ul;
  return static_cast<unsigned long>(limit.rlim_cur);
}

std::string Format(const char* format, const std::string& value) {
  return std::string(format).replace(std::string(format).find("%s"), 2, value);
}

}  // namespace

// What a file's transfer callbacks share: the entry, the temporary file and the two paths.
// Transfer thread once the request is queued.
struct CUIHandler::DownloadContext {
  std::shared_ptr<tagFileItem> entry;
  std::string tempPath;
  std::string localPath;
  mode_t mode = 0644;
  // The temporary file is opened at the first bytes and closed as soon as the transfer ends,
  // so a batch of thousands of files holds only as many open files as it has transfers running.
  int fd = -1;
  bool created = false;
  bool installed = false;
  int openError = 0;
  bool writeFailed = false;
  bool closeFailed = false;
  // What the finished transfer comes to: 0 (installed) or an error kind and its code.
  int errorKind = 0;
  int errorCode = 0;
  // The digest of exactly the bytes written to the file, computed on the digest thread while
  // they arrive, so the file needs no second read.
  std::shared_ptr<DigestWorker> digester;
  std::shared_ptr<DigestWorker::Job> job;

  ~DownloadContext() {
    if (fd >= 0) close(fd);
    // A download that failed or was cut short leaves nothing behind.
    if (created && !installed) unlink(tempPath.c_str());
  }

  bool Open() {
    // Never follow a link that someone may have put at the temporary path, and keep the file
    // out of any program we start.
    fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      openError = errno;
      return false;
    }
    created = true;
    fchmod(fd, mode);
    return true;
  }
};

CUIHandler::CUIHandler() = default;

CUIHandler::~CUIHandler() {
  m_closing = true;
  if (m_worker.joinable()) m_worker.join();
}

void CUIHandler::Init(kit::SHostWnd* host, const ArgumentMap& arguments) {
  m_host = host;
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) {
    events->addEvent(GetVersionEvent::EventID, "on_get_version");
    events->addEvent(ErrorEvent::EventID, "on_error");
    events->addEvent(CountEvent::EventID, "on_download_count");
    events->addEvent(ProgressEvent::EventID, "on_progress");
  }
  m_tabMain = host->FindChildByID2<kit::STabCtrl>(kIdTabMain);
  m_reLog = host->FindChildByID2<kit::SRichEdit>(kIdReLog);
  m_btnStart = host->FindChildByID2<kit::SButton>(kIdBtnStart);
  m_btnClose = host->FindChildByID2<kit::SButton>(kIdBtnClose);
  m_btnRun = host->FindChildByID2<kit::SButton>(kIdBtnRun);
  m_lvProgress = host->FindChildByID2<kit::SMCListView>(kIdLvProgress);
  if (m_btnStart) m_btnStart->EnableWindow(false, true);
  if (m_lvProgress) {
    // The list view takes its own reference; ours goes at the end of this block.
    auto adapter = kit::SAutoRefPtr<ProgressAdapter>::Adopt(new ProgressAdapter(this));
    m_lvProgress->SetAdapter(adapter.get());
  }

  m_baseUrl = arguments.GetValue("url");
  m_installDir = arguments.GetValue("path");
  OutputDebugLine("before:" + m_installDir);
  m_exeName = arguments.GetValue("exe");
  NormalizePath(m_installDir, true);
  NormalizeUrl(m_baseUrl);
  OutputDebugLine("after:" + m_installDir);
  if (auto* title = host->FindChildByID2<kit::SStatic>(kIdTitle)) {
    title->SetWindowText(arguments.GetValue("tip"));
  }
  ReadLocalVersion();
  QueueManifestRequest();
}

void CUIHandler::ReadLocalVersion() {
  const std::string file = m_installDir + "version.ini";
  // At most 23 characters are taken; an empty or absent value keeps "0.0.0.0".
  const std::string version = ProfileReadString(file, "Version", "version", "", 23);
  if (!version.empty()) m_localVersion = version;
  m_grayId = ProfileReadInt(file, "Version", "GrayID", 0);
}

void CUIHandler::QueueManifestRequest() {
  auto request = CurlRequest::Create(m_baseUrl + "version.xml");
  request->SetWriteCallback([this](std::shared_ptr<CurlRequest> r, char* data, uint32_t size,
                                   uint32_t count) { OnVersionData(std::move(r), data, size, count); });
  request->SetDoneCallback([this](std::shared_ptr<CurlRequest> r, CURLcode result, int status) {
    OnVersionDone(std::move(r), result, status);
  });
  CurlLooper::GetInstance()->AddRequest(std::move(request));
}

void CUIHandler::OnVersionData(std::shared_ptr<CurlRequest>, char* data, uint32_t size,
                               uint32_t count) {
  m_manifestBody.append(data, static_cast<size_t>(size) * count);
}

void CUIHandler::OnVersionDone(std::shared_ptr<CurlRequest>, CURLcode result, int status) {
  if (result == CURLE_OK && status == 200) {
    FireAsync(new GetVersionEvent(m_host));
  } else {
    FireError(kErrorFetchManifest, status);
  }
}

void CUIHandler::UnInit() {
  m_closing = true;
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) {
    events->removeEvent(ProgressEvent::EventID);
    events->removeEvent(CountEvent::EventID);
    events->removeEvent(ErrorEvent::EventID);
    events->removeEvent(GetVersionEvent::EventID);
  }
}

void CUIHandler::FireAsync(kit::EventArgs* evt) {
  if (auto* events = kit::SNotifyCenter::getSingletonPtr()) events->FireEventAsync(evt);
  evt->Release();
}

void CUIHandler::FireError(int kind, int code) {
  auto* evt = new ErrorEvent(m_host);
  evt->errorKind = kind;
  evt->networkCode = code;
  FireAsync(evt);
}

bool CUIHandler::HandleEvent(kit::EventArgs* evt) {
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
    case ProgressEvent::EventID: on_progress(evt); return true;
    case kit::EventCmd::EventID:
      if (evt->idFrom == kIdBtnStart) {
        OnBtnStart();
        return true;
      }
      if (evt->idFrom == kIdBtnRun) {
        OnBtnRun();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CUIHandler::on_error(kit::EventArgs* evt) {
  if (!evt->IsClass(ErrorEvent::GetClassName())) return;
  auto* error = static_cast<ErrorEvent*>(evt);
  std::string message = GetErrorText(error->errorKind);
  if (error->errorKind == kErrorFileLimit) {
    message += "(" + std::to_string(error->networkCode) + ")";
  } else if (error->networkCode > 0) {
    message += "网络错误码(" + std::to_string(error->networkCode) + ")";
  }
  // The message is the box's title; its body says only "error".
  kit::SMessageBox(m_host, "error", message, kit::MB_OK | kit::MB_ICONERROR);
}

void CUIHandler::on_get_version(kit::EventArgs*) {
  pugi::xml_document doc;
  if (!LoadManifest(m_manifestBody, doc)) {
    ErrorEvent error(m_host);
    error.errorKind = kErrorParseManifest;
    error.networkCode = 0;
    kit::SNotifyCenter::getSingleton().FireEventSync(&error);
    return;
  }
  const ManifestSettings settings = ReadSettings(doc);
  if (auto* local = m_host->FindChildByID2<kit::SStatic>(kIdTxtLocal)) {
    local->SetWindowText(Format("当前版本:%s", m_localVersion));
  }
  const VersionChoice choice =
      SelectVersion(settings, m_localVersion, m_grayId, PathExists(m_installDir + "preupdate.txt"));
  if (choice.mainCompared) {
    OutputDebugLine("remote:" + settings.mainVersion);
    OutputDebugLine("local:" + m_localVersion);
  }
  if (choice.kind == VersionKind::None) {
    if (auto* note = m_host->FindChildByID2<kit::SStatic>(kIdTxtNote)) {
      note->SetWindowText("没找到合适的更新资源");
    }
    m_host->KillTimer(kRefreshTimerId);
    if (m_btnStart) m_btnStart->SetVisible(false, true);
    if (m_btnClose) m_btnClose->SetVisible(false, true);
    if (m_btnRun) m_btnRun->SetVisible(true, true);
    if (m_tabMain) m_tabMain->SetCurSel(2);
  } else {
    m_selectedVersion = choice.version;
    if (auto* current = m_host->FindChildByID2<kit::SStatic>(kIdTxtCurrent)) {
      current->SetWindowText(Format("更新版本:%s", m_selectedVersion));
    }
  }
  if (m_reLog) m_reLog->SetWindowText(settings.log);
  if (m_btnStart) m_btnStart->EnableWindow(true, true);
}

void CUIHandler::OnBtnStart() {
  pugi::xml_document doc;
  if (!LoadManifest(m_manifestBody, doc)) return;
  // Start-up raised the limit as far as it goes; below this, files would fail one by one for
  // want of descriptors, so say why once and change nothing.
  if (const unsigned long limit = OpenFilesLimit(); limit < kFilesNeeded) {
    FireError(kErrorFileLimit, static_cast<int>(limit));
    return;
  }
  if (m_btnStart) m_btnStart->EnableWindow(false, true);
  if (m_tabMain) m_tabMain->SetCurSel(1);
  m_host->KillTimer(kRefreshTimerId);
  m_host->SetTimer(kRefreshTimerId, kRefreshPeriodMs);
  m_fileItems = LoadFileItems(ChildNoCase(ChildNoCase(doc, "Update"), "Files"));
  m_remaining = static_cast<int>(m_fileItems.size());
  {
    std::lock_guard lock(m_progressLock);
    m_progressItems.clear();
  }
  if (m_remaining > 0) {
    m_digester = std::make_shared<DigestWorker>();
    m_workerDone = false;
    m_worker = std::thread([this] { WorkerBody(); });
  } else {
    FireAsync(new CountEvent(m_host));
  }
}

void CUIHandler::WorkerBody() {
  m_claims.clear();
  m_tempClaims.clear();
  // First, in list order, what each entry will write: the order decides which of two entries
  // that would share a file is refused, so it must not depend on thread timing.
  std::vector<PlannedFile> planned;
  planned.reserve(m_fileItems.size());
  for (const auto& entry : m_fileItems) {
    if (m_closing) break;
    if (auto plan = PlanFile(entry)) planned.push_back(std::move(*plan));
  }
  // Then the installed files are hashed on every core, which is most of the time an update
  // of a current installation takes.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::shared_ptr<CurlRequest>> requests(planned.size());
  std::atomic<size_t> next{0};
  const auto checkSome = [&] {
    for (size_t i = next++; i < planned.size() && !m_closing; i = next++) {
      requests[i] = CheckFile(planned[i]);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t slot = 1; slot < threads && slot < planned.size(); ++slot) {
    helpers.emplace_back(checkSome);
  }
  checkSome();
  for (auto& helper : helpers) helper.join();
  // Every download goes to the transfer engine at once, as one batch: a transfer that stalls
  // then holds back no other file, and the engine keeps its bound on running transfers
  // across the whole update. A closing window needs none of them. The progress page lists
  // the downloads in the manifest's order, whichever thread checked them.
  std::vector<std::shared_ptr<CurlRequest>> all;
  {
    std::lock_guard lock(m_progressLock);
    for (size_t i = 0; i < planned.size(); ++i) {
      if (!requests[i]) continue;
      m_progressItems.push_back(planned[i].entry);
      all.push_back(std::move(requests[i]));
    }
  }
  if (!m_closing && !all.empty()) CurlLooper::GetInstance()->AddRequests(std::move(all));
  m_workerDone = true;
}

std::optional<CUIHandler::PlannedFile> CUIHandler::PlanFile(std::shared_ptr<tagFileItem> entry) {
  // Names come from the server and decide where we write: refuse one that leaves the install
  // directory, or that is too long to be a name, before anything is created.
  if (CheckEntry(*entry) != EntryProblem::None) {
    FireError(kErrorDownload, 0);
    return std::nullopt;
  }
  PlannedFile plan;
  plan.localPath = m_installDir + entry->name;
  NormalizePath(plan.localPath, false);
  plan.url = m_baseUrl + m_selectedVersion + "/" + entry->name;
  NormalizeUrl(plan.url);
  plan.expected = entry->hash;
  LowerAscii(plan.expected);
  switch (ClaimPath(plan.localPath, plan.expected)) {
    case Claim::Taken: break;
    case Claim::Repeated:
      // The same file with the same content listed twice: the first entry does the work.
      FireAsync(new CountEvent(m_host));
      return std::nullopt;
    case Claim::Conflict:
      // Two entries would write the same file or one's temporary file: whichever came second
      // could install bytes that are not its own, so it is refused.
      FireError(kErrorDownload, 0);
      return std::nullopt;
  }
  plan.entry = std::move(entry);
  return plan;
}

std::shared_ptr<CurlRequest> CUIHandler::CheckFile(const PlannedFile& plan) {
  const std::shared_ptr<tagFileItem>& entry = plan.entry;
  const std::string& localPath = plan.localPath;
  const std::string& expected = plan.expected;
  std::string current = GetFileMd5(localPath);
  LowerAscii(current);
  if (!entry->dirPart.empty()) {
    // The directory of the path the file is written to. For a name that mixes separators
    // (bin/sub\core.dll) the entry's directory part stops at the last "/" and would leave
    // bin/sub missing, so the file could never be installed.
    CreateDirectoryTree(localPath.substr(0, localPath.rfind('/') + 1));
  }
  if (!current.empty() && current == expected) {
    FireAsync(new CountEvent(m_host));
    return nullptr;
  }

  auto context = std::make_shared<DownloadContext>();
  context->entry = entry;
  context->localPath = localPath;
  context->tempPath = localPath + ".bak";
  context->digester = m_digester;
  context->job = m_digester->NewJob();
  // The manifest carries no permissions, and a program replaced by a plain 0644 file could no
  // longer be started: the new file takes the installed file's permissions, and the program
  // the updater starts is executable even when it arrives new.
  struct stat installed {};
  if (stat(localPath.c_str(), &installed) == 0 && S_ISREG(installed.st_mode)) {
    context->mode = installed.st_mode & 07777;
  } else if (localPath == m_installDir + m_exeName) {
    context->mode = 0755;
  }
  auto request = CurlRequest::Create(plan.url);
  // Reads of 64 KiB instead of 16: a large file then costs a quarter of the system calls and
  // hand-overs to the digest thread. Only running transfers hold a buffer.
  request->SetBufferSize(64 * 1024);
  request->SetProgressCallback([this, entry](std::shared_ptr<CurlRequest>, int64_t total,
                                             int64_t now, int64_t, int64_t) {
    OnFileProgress(entry, total, now);
  });
  request->SetWriteCallback([this, context](std::shared_ptr<CurlRequest> r, char* data,
                                            uint32_t size, uint32_t count) {
    OnFileData(*context, std::move(r), data, static_cast<size_t>(size) * count);
  });
  request->SetFinishCallback(
      [this, context](CURLcode result, int status) { OnFileFinish(*context, result, status); });
  request->SetDoneCallback(
      [this, context](std::shared_ptr<CurlRequest>, CURLcode, int) { OnFileDone(*context); });
  return request;
}

CUIHandler::Claim CUIHandler::ClaimPath(const std::string& localPath, const std::string& hash) {
  if (const auto it = m_claims.find(localPath); it != m_claims.end()) {
    return it->second == hash && !hash.empty() ? Claim::Repeated : Claim::Conflict;
  }
  const std::string tempPath = localPath + ".bak";
  if (m_claims.count(tempPath) != 0 || m_tempClaims.count(localPath) != 0) return Claim::Conflict;
  m_claims.emplace(localPath, hash);
  m_tempClaims.insert(tempPath);
  return Claim::Taken;
}

void CUIHandler::OnFileProgress(const std::shared_ptr<tagFileItem>& entry, int64_t total,
                                int64_t now) {
  if (total > 0) {
    entry->totalSize.store(static_cast<uint64_t>(total), std::memory_order_relaxed);
    entry->downloaded.store(static_cast<uint64_t>(now), std::memory_order_relaxed);
  }
}

void CUIHandler::OnFileData(DownloadContext& context, std::shared_ptr<CurlRequest> request,
                            const char* data, size_t bytes) {
  if (context.writeFailed) return;
  if (context.fd < 0 && !context.Open()) {
    context.writeFailed = true;
    request->Cancel();
    return;
  }
  while (bytes > 0) {
    const ssize_t n = write(context.fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk: the file can't be installed, so stop the transfer now.
      context.writeFailed = true;
      request->Cancel();
      return;
    }
    context.digester->Add(context.job, data, static_cast<size_t>(n));
    data += n;
    bytes -= static_cast<size_t>(n);
  }
}

void CUIHandler::OnFileFinish(DownloadContext& context, CURLcode result, int status) {
  // An empty body never wrote: its (empty) file is made now.
  if (result == CURLE_OK && context.fd < 0 && !context.writeFailed && !context.Open()) {
    context.writeFailed = true;
  }
  if (context.fd >= 0) {
    context.closeFailed = close(context.fd) != 0;
    context.fd = -1;
  }
  context.digester->Finish(context.job);
  // The file is installed as soon as its own transfer ends, not when the whole batch does:
  // a transfer that stalls must not keep the files that did arrive from their place. The
  // outcome is reported with the batch.
  context.errorKind = Install(context, result, status);
  context.errorCode = status;
}

int CUIHandler::Install(DownloadContext& context, CURLcode result, int& status) {
  if (context.openError == EMFILE || context.openError == ENFILE) {
    status = static_cast<int>(std::min(OpenFilesLimit(), 0x7fffffffUL));
    return kErrorFileLimit;
  }
  // A file we could not write whole is our failure, not the network's: no status to show.
  if (context.writeFailed || (result == CURLE_OK && context.closeFailed)) {
    status = 0;
    return kErrorDownload;
  }
  if (result != CURLE_OK || status != 200) return kErrorDownload;
  status = 0;
  const tagFileItem& entry = *context.entry;
  if (!entry.hash.empty()) {
    std::string expected = entry.hash;
    LowerAscii(expected);
    if (context.job->Wait() != expected) return kErrorDownload;
  }
  // One rename replaces the installed file atomically: there is never a moment without it.
  if (rename(context.tempPath.c_str(), context.localPath.c_str()) != 0) return kErrorDownload;
  context.installed = true;
  return 0;
}

void CUIHandler::OnFileDone(DownloadContext& context) {
  if (context.errorKind != 0) {
    FireError(context.errorKind, context.errorCode);
    return;
  }
  auto* evt = new CountEvent(m_host);
  evt->entry = context.entry;
  FireAsync(evt);
}

void CUIHandler::on_download_count(kit::EventArgs*) {
  if (--m_remaining > 0) return;
  m_host->KillTimer(kRefreshTimerId);
  if (m_btnStart) m_btnStart->SetVisible(false, true);
  if (m_btnClose) m_btnClose->SetVisible(false, true);
  if (m_btnRun) m_btnRun->SetVisible(true, true);
  ProfileWriteString(m_installDir + "version.ini", "Version", "version", m_selectedVersion);
  const int error = LaunchProgram();
  if (error == 0) {
    m_host->SendMessage(kit::WM_CLOSE);
    return;
  }
  char title[64];
  std::snprintf(title, sizeof title, "启动进程失败(%d)", error);
  kit::SMessageBox(m_host, "error", title, kit::MB_OK | kit::MB_ICONERROR);
}

void CUIHandler::OnBtnRun() {
  if (LaunchProgram() == 0) m_host->SendMessage(kit::WM_CLOSE);
}

int CUIHandler::LaunchProgram() {
  // The program is exactly the installed file; no shell reads the name.
  return StartProcess(m_installDir + m_exeName, m_installDir);
}

void CUIHandler::OnTimer(uint32_t id) {
  if (id != kRefreshTimerId) return;
  ProgressEvent evt(m_host);
  kit::SNotifyCenter::getSingleton().FireEventSync(&evt);
}

void CUIHandler::on_progress(kit::EventArgs*) {
  if (m_lvProgress == nullptr) return;
  if (auto* adapter = dynamic_cast<kit::SMcAdapterBase*>(m_lvProgress->GetAdapter())) {
    adapter->notifyDataSetChanged();
  }
}

size_t CUIHandler::GetProgressCount() {
  std::lock_guard lock(m_progressLock);
  return m_progressItems.size();
}

std::shared_ptr<tagFileItem> CUIHandler::GetProgressItem(size_t position) {
  std::lock_guard lock(m_progressLock);
  return position < m_progressItems.size() ? m_progressItems[position] : nullptr;
}

const char* GetErrorText(int kind) {
  switch (kind) {
    case kErrorFetchManifest: return "获取更新信息失败";
    case kErrorParseManifest: return "解析更新信息失败";
    case kErrorDownload: return "下载资源失败";
    case kErrorFileLimit: return "可同时打开的文件数上限太低";
    default: return "No error";
  }
}

}  // namespace velquin
