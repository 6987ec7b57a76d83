#include "update/UpdateSession.h"

#include <algorithm>
#include <cerrno>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "platform/StartProcess.h"
#include "transfer/CurlLooper.h"
#include "update/HealthWatch.h"
#include "update/Installer.h"
#include "update/ManifestFetch.h"
#include "update/OpenFiles.h"
#include "update/SessionOutcome.h"
#include "update/StaleFiles.h"
#include "update/TrustAnchor.h"
#include "update/UpdateWorker.h"

namespace velquin {

std::string UserAgentFor(const std::string& installedVersion) {
  std::string agent = "velquin-update/" VELQUIN_VERSION;
  // The version goes into a header line: only when it is one token of visible ASCII, so that
  // nothing version.ini holds can add a header or break the line.
  const bool token =
      !installedVersion.empty() &&
      std::all_of(installedVersion.begin(), installedVersion.end(),
                  [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
  if (token) agent += " app/" + installedVersion;
  return agent;
}

UpdateSession::UpdateSession(ICurlLooper& looper, ISessionSink& sink, Options options)
    : m_looper(looper),
      m_baseUrl(std::move(options.url)),
      m_installDir(std::move(options.path)),
      m_exeName(std::move(options.exe)),
      m_progress(std::make_shared<ProgressList>()) {
  OutputDebugLine("before:" + m_installDir);
  NormalizePath(m_installDir, true);
  NormalizeUrl(m_baseUrl);
  OutputDebugLine("after:" + m_installDir);
  m_outcome = std::make_shared<SessionOutcome>(sink);
}

UpdateSession::~UpdateSession() {
  Close();
  if (m_worker) m_worker->Stop();
  // An install step that began before Close runs to its end on its own thread (the transfer
  // thread or the worker): the session, and so the process, ends only after it.
  m_outcome->WaitForInstall();
}

void UpdateSession::Close() {
  // The outcome first: a worker that is stopping reports nothing more, and no install step
  // begins. Neither the worker nor a running install step is waited for here, so a window
  // that closes is answered at once; the destructor waits for both.
  m_outcome->Detach();
  if (m_worker) m_worker->RequestStop();
}

void UpdateSession::FetchManifest() {
  const std::string file = m_installDir + std::string(kVersionFileName);
  // At most 23 characters are taken; an empty or absent value keeps "0.0.0.0".
  const std::string version = ProfileReadString(file, "Version", "version", "", 23);
  if (!version.empty()) m_localVersion = version;
  m_grayId = ProfileReadInt(file, "Version", "GrayID", 0);
  // Every request of the session from here on, the downloads' too, says which updater and
  // which installed version asks: a publisher behind a CDN counts the versions in use from
  // its logs.
  m_looper.SetUserAgent(UserAgentFor(version));
  ManifestFetch::Installed installed{m_localVersion, m_grayId,
                                     PathExists(m_installDir + std::string(kPreMarkerFileName)),
                                     m_installDir, ReadWithheld(m_installDir)};
  m_fetch = ManifestFetch::Start(m_looper, m_baseUrl + "version.xml", std::move(installed),
                                 TrustAnchor::Load(m_installDir), m_outcome);
}

bool UpdateSession::StartUpdate() { return Begin(false); }

bool UpdateSession::CheckUpdate() { return Begin(true); }

bool UpdateSession::Begin(bool checkOnly) {
  if (m_worker || !m_fetch || m_outcome->IsDetached()) return false;
  const std::optional<VersionChoice> choice = m_fetch->GetChoice();
  if (!choice) return false;
  // Start-up raised the limit as far as it goes; below this, files would fail one by one for
  // want of descriptors, so say why once and change nothing.
  if (const unsigned long limit = OpenFilesLimit(); !checkOnly && limit < kFilesNeeded) {
    m_outcome->Error(ErrorKind::FileLimit, static_cast<int>(limit),
                     "open files limit " + std::to_string(limit) + ", an update needs " +
                         std::to_string(kFilesNeeded));
    return false;
  }
  // With no version chosen the files would come from "0.0.0.0/", as they always have.
  std::string version = choice->version.empty() ? "0.0.0.0" : choice->version;
  m_worker = std::make_unique<UpdateWorker>(m_looper, m_outcome, m_progress);
  // The worker takes the entries over: the session keeps no copy of a list that may be long.
  std::vector<std::shared_ptr<ManifestEntry>> entries = m_fetch->TakeEntries();
  m_entryCount = entries.size();
  // One strategy for the whole update, chosen now: the worker and the downloads place every
  // file through the installer and never ask again how.
  const Installer::Strategy strategy = checkOnly            ? Installer::Strategy::CheckOnly
                                       : m_fetch->Atomic()  ? Installer::Strategy::AllOrNothing
                                                            : Installer::Strategy::FileByFile;
  auto installer = std::make_shared<Installer>(
      strategy, m_installDir, version,
      checkOnly ? std::vector<RemovedItem>()
                : DropListedRemovals(m_fetch->TakeRemovals(), entries),
      m_fetch->KeepPrevious() ? m_localVersion : std::string());
  m_fileByFile = strategy == Installer::Strategy::FileByFile;
  if (!checkOnly) m_outcome->BeginUpdate(m_entryCount, installer);
  if (entries.empty()) {
    if (checkOnly) m_outcome->Planned(UpdatePlan{});
    return true;
  }
  UpdateWorker::Job job;
  job.entries = std::move(entries);
  job.installDir = m_installDir;
  job.baseUrl = m_baseUrl;
  job.version = std::move(version);
  job.mirrors = m_fetch->Mirrors();
  job.signedManifest = m_fetch->Signed();
  job.exeName = m_exeName;
  job.installer = std::move(installer);
  m_worker->Start(std::move(job));
  return true;
}

int UpdateSession::LaunchProgram() const {
  // The program is exactly the installed file; no shell reads the name.
  const std::string program = m_installDir + m_exeName;
  // After a complete update whose manifest asks for it, the program is watched: it is handed
  // over to main, which watches it once the face is gone (HealthWatch.h).
  const uint32_t seconds = m_fetch && m_outcome->Completed() ? m_fetch->HealthSeconds() : 0;
  if (seconds == 0) return StartProcess(program, m_installDir);
  Expected<StartedProgram> started =
      StartWatchedProgram(m_installDir, program, GetSelectedVersion(), seconds);
  if (!started) return started.problem().error != 0 ? started.problem().error : EIO;
  HandOverStartedProgram(std::move(*started));
  return 0;
}

bool UpdateSession::InstallationUntouched() const {
  if (!m_worker) return true;
  // A commit that failed after its journal was written has moved some files; the next start
  // finishes it, and until then the installation is neither version.
  return !m_fileByFile && !PathExists(m_installDir + std::string(kJournalFileName));
}

std::vector<std::string> UpdateSession::Mirrors() const {
  return m_fetch ? m_fetch->Mirrors() : std::vector<std::string>();
}

bool UpdateSession::ManifestVerified() const { return m_fetch && m_fetch->Signed(); }

std::string UpdateSession::GetSelectedVersion() const {
  if (m_fetch) {
    if (auto choice = m_fetch->GetChoice(); choice && !choice->version.empty()) {
      return choice->version;
    }
  }
  return "0.0.0.0";
}

int64_t UpdateSession::GetRemainingCount() const { return m_outcome->Remaining(); }

bool UpdateSession::IsWorkerDone() const { return !m_worker || m_worker->IsDone(); }

}  // namespace velquin
